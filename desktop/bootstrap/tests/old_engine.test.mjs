// An engine too old for the page's flow (no async functions, no look-behind, no :has()): the
// page's start and its last script still run there and ask for a web view update.
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { parse } from "acorn";
import { EN, REOPENED_ID, checkCall, hostGlobal, openPage } from "./harness.mjs";

const pagePath = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "index.html");
const SCRIPT = /<script>([\s\S]*?)<\/script>/g;

function parsesAsEs5(code) {
  try {
    parse(code, { ecmaVersion: 5, sourceType: "script" });
    return true;
  } catch {
    return false;
  }
}

// The page as an ES5 engine runs it: a script it cannot parse is a syntax error and is skipped.
function asEs5EngineSeesIt(html) {
  return html.replace(SCRIPT, (whole, code) => (parsesAsEs5(code) ? whole : "<script>(</script>"));
}

describe("an engine that parses only ES5", () => {
  test("every script but the flow parses as ES5, and the flow does not", async () => {
    const html = await fs.readFile(pagePath, "utf8");
    const scripts = [...html.matchAll(SCRIPT)].map((m) => m[1]);
    assert.deepEqual(scripts.map(parsesAsEs5), [true, false, true]);
  });

  const cases = [
    { name: "in English", global: hostGlobal(), title: EN.webviewTitle, status: EN.webview, calls: [checkCall(undefined, false)] },
    {
      name: "in German",
      global: hostGlobal({ language: "de" }),
      title: "System-WebView muss aktualisiert werden",
      status: "Aktualisieren Sie macOS/Safari, bevor Sie ovisk starten.",
      calls: [checkCall(undefined, false)],
    },
    {
      name: "in the recovery mode, with the query's id",
      query: { mode: "recovery", bootstrapOperationId: REOPENED_ID, error: "stopped" },
      title: EN.webviewTitle,
      status: EN.webview,
      calls: [checkCall(REOPENED_ID, false)],
    },
    {
      name: "in the stopping mode, which calls nothing",
      query: { mode: "stopping", bootstrapOperationId: REOPENED_ID },
      title: EN.webviewTitle,
      status: EN.webview,
      calls: [],
    },
  ];
  for (const c of cases) {
    test(`asks for a web view update ${c.name}`, async (t) => {
      const page = await openPage(t, { global: c.global, query: c.query, transform: asEs5EngineSeesIt });
      assert.ok(page.pageErrors.length > 0, "the flow did not fail to parse");
      page.pageErrors.length = 0;
      const view = await page.view();
      assert.deepEqual(view, { title: c.title, status: c.status, error: false, buttons: [], disabled: [] });
      assert.deepEqual(await page.calls(), c.calls);
      const visible = await page.page.evaluate(() => getComputedStyle(document.body).visibility);
      assert.equal(visible, "visible");
    });
  }
});
