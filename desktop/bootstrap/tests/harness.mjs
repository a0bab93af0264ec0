// Serves the bootstrap page from a local HTTP server and opens it in Debian's chromium with a
// scripted stand-in for the host: the bootstrap global and the command bridge.
import { after, before } from "node:test";
import fs from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const servedFiles = {
  "/index.html": "text/html; charset=utf-8",
  "/ovisk-logo.svg": "image/svg+xml",
};
const chromiumPath = process.env.OVISK_CHROMIUM || "/usr/bin/chromium";
const launchArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const OPERATION_ID = "6f1c2f6e-3d5b-4c59-9a7e-1f0c8b2d4e10";
export const REOPENED_ID = "0b7d9a52-8a3f-4f6e-b1c4-52e9d7a0c3f8";
export const BUTTONS = ["project", "retry", "new-port", "diagnostics"];

// English texts that the tests look for.
export const EN = {
  starting: "Starting ovisk…",
  tagline: "Describe a task, command, or infrastructure change and let Ovisk handle it.",
  waiting: "Waiting for a project directory…",
  continue: "Select a project to continue.",
  runtime: "Starting the local runtime…",
  webviewTitle: "System WebView update required",
  webview: "Update macOS/Safari before starting ovisk.",
  choose: "Choose a project",
  chooseHelp: "ovisk uses this directory as the working project.",
  stopped: "Local runtime stopped",
  stopping: "Stopping the local runtime…",
  bridge: "The native Desktop bridge is unavailable.",
  projectError: "The selected project could not be opened.",
  runtimeError: "The local runtime could not start. Retry or open diagnostics for details.",
  diagnosticsError: "The diagnostics directory could not be opened.",
  portBusy: "The local port is in use. Use a new port or open diagnostics.",
};

export function hostGlobal(overrides = {}) {
  return {
    bootstrapOperationId: OPERATION_ID,
    language: "en",
    startupRecoveryError: null,
    theme: "graphite",
    ...overrides,
  };
}

export function checkCall(bootstrapOperationId = OPERATION_ID, compatible = true) {
  return { command: "complete_bootstrap_check", args: { bootstrapOperationId, compatible } };
}

// Runs in the page before its own script. An answer is {resolve: value}, {reject: text} or
// "hold" (the call stays open until the test settles it); a list gives one answer per call,
// its last entry repeating.
function installHost({ global, bridge, answers }) {
  if (global !== null) window.__OVISK_BOOTSTRAP__ = global;
  const calls = [];
  const held = {};
  window.__testHost = { calls, held };
  if (bridge === "absent") return;
  if (bridge === "no-invoke") {
    window.__OVISK__ = {};
    return;
  }
  const defaults = {
    complete_bootstrap_check: { resolve: false },
    select_project_directory: { resolve: null },
    retry_start_sidecar: { resolve: null },
    open_diagnostics_directory: { resolve: null },
  };
  const served = {};
  window.__OVISK__ = {
    invoke(command, args) {
      calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      let answer = answers[command] ?? defaults[command] ?? { reject: `unknown command ${command}` };
      if (Array.isArray(answer)) {
        const index = served[command] ?? 0;
        served[command] = index + 1;
        answer = answer[Math.min(index, answer.length - 1)];
      }
      if (answer === "hold") {
        return new Promise((resolve, reject) => {
          held[command] = { resolve, reject };
        });
      }
      return "reject" in answer ? Promise.reject(answer.reject) : Promise.resolve(answer.resolve);
    },
  };
}

let server;
let baseUrl;
let browser;

before(async () => {
  server = http.createServer(async (request, response) => {
    const { pathname } = new URL(request.url, "http://localhost");
    const type = servedFiles[pathname];
    if (!type) {
      response.writeHead(404).end();
      return;
    }
    const body = await fs.readFile(path.join(pageDir, pathname));
    response.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store" }).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  baseUrl = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: launchArgs });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

function queryString(query) {
  if (query === undefined) return "";
  return "?" + (typeof query === "string" ? query : new URLSearchParams(query).toString());
}

// Opens the page; the page and its browser context close when test `t` ends.
// Options: global (object, or null for none), query (object or raw string), bridge
// ("present", "absent", "no-invoke"), answers (by command), initScript (code run before the
// page's own script), javaScript (false to load the page without scripts), transform (a function
// that rewrites the page's HTML before the browser gets it).
export async function openPage(t, options = {}) {
  const {
    global = hostGlobal(),
    query,
    bridge = "present",
    answers = {},
    initScript,
    javaScript = true,
    path: pagePath = "/index.html",
    transform,
  } = options;
  const context = await browser.newContext({ javaScriptEnabled: javaScript });
  t.after(() => context.close());
  const page = await context.newPage();
  const requests = [];
  const pageErrors = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await page.addInitScript(installHost, { global, bridge, answers });
  if (initScript) await page.addInitScript({ content: initScript });
  if (transform) {
    await page.route("**/index.html*", async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, body: transform(await response.text()) });
    });
  }
  const url = baseUrl + pagePath + queryString(query);
  await page.goto(url);
  return new BootstrapPage(page, url, requests, pageErrors);
}

class BootstrapPage {
  constructor(page, url, requests, pageErrors) {
    this.page = page;
    this.url = url;
    this.requests = requests;
    this.pageErrors = pageErrors;
  }

  // The page's visible state, read once pending answers have been handled.
  async view() {
    const view = await this.page.evaluate(async (buttons) => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      const byId = (id) => document.getElementById(id);
      const shown = (element) => getComputedStyle(element).display !== "none";
      const status = byId("status");
      return {
        title: byId("title").textContent,
        status: status.textContent,
        error: status.classList.contains("error"),
        buttons: buttons.filter((id) => shown(byId(id))),
        disabled: buttons.filter((id) => byId(id).disabled),
      };
    }, BUTTONS);
    if (this.pageErrors.length > 0) throw new Error(`page errors: ${this.pageErrors.join("; ")}`);
    return view;
  }

  calls() {
    return this.page.evaluate(() => window.__testHost.calls);
  }

  async click(id) {
    await this.page.click(`#${id}`);
  }

  // Settles a call held open by the answer "hold".
  async settle(command, answer) {
    await this.page.evaluate(
      ({ command, answer }) => {
        const call = window.__testHost.held[command];
        if ("reject" in answer) call.reject(answer.reject);
        else call.resolve(answer.resolve);
      },
      { command, answer },
    );
  }
}
