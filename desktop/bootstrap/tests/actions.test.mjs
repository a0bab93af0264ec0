import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { EN, OPERATION_ID, REOPENED_ID, checkCall, hostGlobal, openPage } from "./harness.mjs";

const startupError = "The update could not be completed.";
const inStartupRecovery = { global: hostGlobal({ startupRecoveryError: startupError }) };
const projectCall = (bootstrapOperationId = OPERATION_ID) => ({
  command: "select_project_directory",
  args: { bootstrapOperationId },
});
const retryCall = (replaceOccupiedPort) => ({ command: "retry_start_sidecar", args: { replaceOccupiedPort } });

describe("project choice", () => {
  const cases = [
    {
      name: "cancelled: asks again and enables the button",
      answer: { resolve: null },
      view: { status: EN.continue, error: false, disabled: [] },
    },
    {
      name: "chosen: the runtime starts and the button stays disabled",
      answer: { resolve: { path: "/home/user/project" } },
      view: { status: EN.runtime, error: false, disabled: ["project"] },
    },
    {
      name: "failed: a fixed error text, never the host's",
      answer: { reject: "WebView compatibility check has not passed" },
      view: { status: EN.projectError, error: true, disabled: [] },
    },
    {
      name: "from the recovery view: the re-opened page's id, the error style kept",
      query: { mode: "recovery", bootstrapOperationId: REOPENED_ID },
      answer: { resolve: { path: "/home/user/project" } },
      id: REOPENED_ID,
      view: { status: EN.runtime, error: true, disabled: ["project"] },
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await openPage(t, { query: c.query, answers: { select_project_directory: "hold" } });
      await page.click("project");
      const waiting = await page.view();
      assert.deepEqual({ status: waiting.status, disabled: waiting.disabled }, { status: EN.waiting, disabled: ["project"] });
      await page.settle("select_project_directory", c.answer);
      const { status, error, disabled } = await page.view();
      assert.deepEqual({ status, error, disabled }, c.view);
      assert.deepEqual((await page.calls()).slice(1), [projectCall(c.id)]);
    });
  }

  test("after a cancel the choice can be made again", async (t) => {
    const page = await openPage(t, {
      answers: { select_project_directory: [{ resolve: null }, { resolve: { path: "/srv/work" } }] },
    });
    await page.click("project");
    assert.equal((await page.view()).status, EN.continue);
    await page.click("project");
    assert.equal((await page.view()).status, EN.runtime);
    assert.deepEqual(await page.calls(), [checkCall(), projectCall(), projectCall()]);
  });
});

describe("retry", () => {
  const failures = [
    { error: "Desktop sidecar refused port 8766: port_in_use", status: EN.portBusy, add: ["new-port"] },
    { error: "start failed: port_draining", status: EN.portBusy, add: ["new-port"] },
    { error: "no Desktop project is selected", status: EN.continue, add: ["project"] },
    { error: "no Desktop project is selected (port_in_use)", status: EN.portBusy, add: ["new-port"] },
    { error: "Desktop sidecar lifecycle is busy", status: EN.runtimeError, add: [] },
    { error: "<b>port</b> in use", status: EN.runtimeError, add: [] },
  ];
  for (const f of failures) {
    test(`a retry failing with "${f.error}"`, async (t) => {
      const page = await openPage(t, { ...inStartupRecovery, answers: { retry_start_sidecar: { reject: f.error } } });
      await page.click("retry");
      const order = ["project", "retry", "new-port", "diagnostics"];
      assert.deepEqual(await page.view(), {
        title: EN.stopped,
        status: f.status,
        error: true,
        buttons: order.filter((id) => ["retry", "diagnostics", ...f.add].includes(id)),
        disabled: [],
      });
      assert.deepEqual((await page.calls()).slice(1), [retryCall(false)]);
    });
  }

  test("while a retry runs both retry buttons are disabled; success waits for the host", async (t) => {
    const page = await openPage(t, { ...inStartupRecovery, answers: { retry_start_sidecar: "hold" } });
    await page.click("retry");
    const running = { title: EN.stopped, status: EN.runtime, error: false, buttons: ["retry", "diagnostics"], disabled: ["retry", "new-port"] };
    assert.deepEqual(await page.view(), running);
    await page.settle("retry_start_sidecar", { resolve: null });
    assert.deepEqual(await page.view(), running);
  });

  test("after a port refusal the new port replaces the occupied one", async (t) => {
    const page = await openPage(t, {
      ...inStartupRecovery,
      answers: { retry_start_sidecar: [{ reject: "port_in_use" }, { reject: "Desktop sidecar exited" }] },
    });
    await page.click("retry");
    await page.click("new-port");
    const { status, buttons } = await page.view();
    assert.deepEqual({ status, buttons }, { status: EN.runtimeError, buttons: ["retry", "new-port", "diagnostics"] });
    assert.deepEqual((await page.calls()).slice(1), [retryCall(false), retryCall(true)]);
  });

  test("a project chosen after a retry without project", async (t) => {
    const page = await openPage(t, {
      ...inStartupRecovery,
      answers: {
        retry_start_sidecar: { reject: "no Desktop project is selected" },
        select_project_directory: { resolve: { path: "/srv/work" } },
      },
    });
    await page.click("retry");
    await page.click("project");
    assert.equal((await page.view()).status, EN.runtime);
    assert.deepEqual((await page.calls()).slice(1), [retryCall(false), projectCall()]);
  });
});

describe("diagnostics", () => {
  const cases = [
    { name: "opened: the page stays as it was", answer: { resolve: null }, status: startupError },
    { name: "failed: a fixed error text", answer: { reject: "xdg-open failed: <code>2</code>" }, status: EN.diagnosticsError },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await openPage(t, { ...inStartupRecovery, answers: { open_diagnostics_directory: c.answer } });
      await page.click("diagnostics");
      const { status, error, buttons } = await page.view();
      assert.deepEqual({ status, error, buttons }, { status: c.status, error: true, buttons: ["retry", "diagnostics"] });
      assert.deepEqual((await page.calls()).slice(1), [{ command: "open_diagnostics_directory", args: {} }]);
    });
  }
});
