import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { EN, OPERATION_ID, REOPENED_ID, checkCall, hostGlobal, openPage } from "./harness.mjs";

const loading = { title: EN.starting, status: EN.tagline, error: false, buttons: [], disabled: [] };
const startFailed = {
  title: EN.stopped,
  status: EN.runtimeError,
  error: true,
  buttons: ["retry", "diagnostics"],
  disabled: [],
};

describe("start of the page", () => {
  const cases = [
    {
      name: "a started runtime keeps the loading view until the host navigates",
      answers: { complete_bootstrap_check: { resolve: true } },
      calls: [checkCall()],
      view: loading,
    },
    {
      name: "no start offers the project choice",
      answers: { complete_bootstrap_check: { resolve: false } },
      calls: [checkCall()],
      view: { title: EN.choose, status: EN.chooseHelp, error: false, buttons: ["project"], disabled: [] },
    },
    {
      name: "a refused check shows the start-failed view",
      answers: { complete_bootstrap_check: { reject: "stale bootstrap operation" } },
      calls: [checkCall()],
      view: startFailed,
    },
    {
      name: "without global and query the check goes without an id and is refused",
      global: null,
      answers: { complete_bootstrap_check: { reject: "missing required key bootstrapOperationId" } },
      calls: [checkCall(null)],
      view: startFailed,
    },
    {
      name: "the stopping mode calls no command",
      query: { mode: "stopping", bootstrapOperationId: REOPENED_ID, theme: "graphite" },
      calls: [],
      view: { title: EN.stopping, status: EN.stopping, error: false, buttons: [], disabled: [] },
    },
    {
      name: "the recovery mode reports its check and shows the query's error with the project choice",
      query: { mode: "recovery", bootstrapOperationId: REOPENED_ID, error: "The runtime stopped unexpectedly." },
      answers: { complete_bootstrap_check: { resolve: false } },
      calls: [checkCall(REOPENED_ID)],
      view: {
        title: EN.stopped,
        status: "The runtime stopped unexpectedly.",
        error: true,
        buttons: ["project", "retry", "diagnostics"],
        disabled: [],
      },
    },
    {
      name: "the recovery mode without an error shows the stopped text",
      query: { mode: "recovery", bootstrapOperationId: REOPENED_ID },
      calls: [checkCall(REOPENED_ID)],
      view: {
        title: EN.stopped,
        status: EN.stopped,
        error: true,
        buttons: ["project", "retry", "diagnostics"],
        disabled: [],
      },
    },
    {
      name: "a port code in the recovery error also offers a new port",
      query: { mode: "recovery", bootstrapOperationId: REOPENED_ID, error: "sidecar refused its port: port_draining" },
      calls: [checkCall(REOPENED_ID)],
      view: {
        title: EN.stopped,
        status: "sidecar refused its port: port_draining",
        error: true,
        buttons: ["project", "retry", "new-port", "diagnostics"],
        disabled: [],
      },
    },
    {
      name: "a mode in other letter case is no mode",
      query: { mode: "Recovery", bootstrapOperationId: REOPENED_ID },
      answers: { complete_bootstrap_check: { resolve: false } },
      calls: [checkCall(REOPENED_ID)],
      view: { title: EN.choose, status: EN.chooseHelp, error: false, buttons: ["project"], disabled: [] },
    },
    {
      name: "a start-up recovery error is shown without the project choice",
      global: hostGlobal({ startupRecoveryError: "The update could not be completed." }),
      answers: { complete_bootstrap_check: { resolve: false } },
      calls: [checkCall()],
      view: {
        title: EN.stopped,
        status: "The update could not be completed.",
        error: true,
        buttons: ["retry", "diagnostics"],
        disabled: [],
      },
    },
    {
      name: "a start-up recovery error with a port code also offers a new port",
      global: hostGlobal({ startupRecoveryError: "port_in_use" }),
      calls: [checkCall()],
      view: {
        title: EN.stopped,
        status: "port_in_use",
        error: true,
        buttons: ["retry", "new-port", "diagnostics"],
        disabled: [],
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await openPage(t, { global: c.global, query: c.query, answers: c.answers });
      assert.deepEqual(await page.view(), c.view);
      assert.deepEqual(await page.calls(), c.calls);
    });
  }
});

describe("web view check", () => {
  const supportsWithout = (feature) =>
    `const supports = CSS.supports.bind(CSS);
     CSS.supports = (...args) => (args.join(" ").includes(${JSON.stringify(feature)}) ? false : supports(...args));`;
  const cases = [
    { name: "colour mixing missing", initScript: supportsWithout("color-mix(") },
    { name: "the :has() selector missing", initScript: supportsWithout(":has(") },
    {
      name: "look-behind expressions missing",
      initScript: `const NativeRegExp = RegExp;
        window.RegExp = function (pattern, flags) {
          if (String(pattern).includes("(?<")) throw new SyntaxError("Invalid group");
          return new NativeRegExp(pattern, flags);
        };`,
    },
    { name: "a feature test that throws", initScript: `CSS.supports = () => { throw new Error("no CSS"); };` },
    {
      name: "an old web view in the recovery mode",
      initScript: supportsWithout(":has("),
      query: { mode: "recovery", bootstrapOperationId: REOPENED_ID, error: "stopped" },
      id: REOPENED_ID,
    },
  ];
  for (const c of cases) {
    test(`${c.name}: reported as incompatible, the page asks for an update`, async (t) => {
      const page = await openPage(t, { initScript: c.initScript, query: c.query });
      assert.deepEqual(await page.view(), {
        title: EN.webviewTitle,
        status: EN.webview,
        error: false,
        buttons: [],
        disabled: [],
      });
      assert.deepEqual(await page.calls(), [checkCall(c.id ?? OPERATION_ID, false)]);
    });
  }
});

describe("missing command bridge", () => {
  for (const bridge of ["absent", "no-invoke"]) {
    test(`bridge ${bridge}: recovery view; a retry fails with the runtime error`, async (t) => {
      const page = await openPage(t, { bridge });
      assert.deepEqual(await page.view(), {
        title: EN.stopped,
        status: EN.bridge,
        error: true,
        buttons: ["retry", "diagnostics"],
        disabled: [],
      });
      await page.click("retry");
      assert.deepEqual(await page.view(), { ...startFailed, status: EN.runtimeError });
      await page.click("diagnostics");
      assert.equal((await page.view()).status, EN.diagnosticsError);
    });
  }
});

describe("outside text", () => {
  const markup = `<img src="/injected.png" onerror="window.__injected = true"><b>bold</b>`;
  const cases = [
    {
      name: "the query's error",
      query: { mode: "recovery", bootstrapOperationId: REOPENED_ID, error: markup },
      shown: markup,
    },
    {
      name: "the start-up recovery error",
      global: hostGlobal({ startupRecoveryError: markup }),
      shown: markup,
    },
    {
      name: "a form-encoded query error",
      query: "mode=recovery&error=Runtime+stopped%3A+50%25+%26+more%3Cbr%3E",
      shown: "Runtime stopped: 50% & more<br>",
    },
  ];
  for (const c of cases) {
    test(`${c.name} is shown as text, never as markup`, async (t) => {
      const page = await openPage(t, { global: c.global, query: c.query });
      assert.equal((await page.view()).status, c.shown);
      const status = await page.page.evaluate(() => ({
        elements: document.getElementById("status").childElementCount,
        injected: window.__injected === true,
      }));
      assert.deepEqual(status, { elements: 0, injected: false });
      assert.deepEqual(page.requests, [page.url]);
    });
  }
});

describe("document", () => {
  test("loads nothing beyond itself and draws its logo inline", async (t) => {
    const page = await openPage(t, { answers: { complete_bootstrap_check: { resolve: true } } });
    await page.view();
    assert.deepEqual(page.requests, [page.url]);
    const document = await page.page.evaluate(() => {
      const mark = document.querySelector("main > svg.mark");
      return {
        title: document.title,
        columns: [...document.querySelector("main").children].map((e) => e.id || e.getAttribute("class")),
        hidden: mark.getAttribute("aria-hidden"),
        gradients: [...mark.querySelectorAll("linearGradient")].map((g) => g.id),
        drawn: mark.getBoundingClientRect().width > 0,
        secondary: [...document.querySelectorAll(".actions .secondary")].map((b) => b.id),
      };
    });
    assert.deepEqual(document, {
      title: "ovisk",
      columns: ["mark", "title", "status", "actions"],
      hidden: "true",
      gradients: ["ovisk-logo-tile", "ovisk-logo-ink"],
      drawn: true,
      secondary: ["diagnostics"],
    });
  });

  test("stays invisible until its script has run", async (t) => {
    const page = await openPage(t, { javaScript: false });
    const visibility = await page.page.$eval("body", (body) => getComputedStyle(body).visibility);
    assert.equal(visibility, "hidden");
  });

  test("the logo asset is a labelled 1024 by 1024 picture", async (t) => {
    const page = await openPage(t, { path: "/ovisk-logo.svg" });
    const logo = await page.page.evaluate(() => ({
      root: document.documentElement.localName,
      viewBox: document.documentElement.getAttribute("viewBox"),
      label: document.documentElement.getAttribute("aria-label"),
    }));
    assert.deepEqual(logo, { root: "svg", viewBox: "0 0 1024 1024", label: "ovisk" });
  });
});
