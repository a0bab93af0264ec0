import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BUTTONS, EN, hostGlobal, openPage } from "./harness.mjs";

// The page's look and texts after a check that started nothing (the project-choice view) or,
// for the danger colour, in the start-up recovery view.
async function appearance(t, options) {
  const page = await openPage(t, options);
  const view = await page.view();
  const look = await page.page.evaluate((buttons) => {
    const root = document.documentElement;
    const style = (element) => getComputedStyle(element);
    return {
      lang: root.getAttribute("lang"),
      theme: root.getAttribute("data-theme"),
      labels: buttons.map((id) => document.getElementById(id).textContent),
      colorScheme: style(root).colorScheme,
      background: style(document.body).backgroundColor,
      text: style(document.body).color,
      statusColor: style(document.getElementById("status")).color,
      visible: style(document.body).visibility,
    };
  }, BUTTONS);
  return { view, look };
}

describe("themes", () => {
  const selection = [
    { name: "none given", global: hostGlobal({ theme: undefined }), theme: "graphite" },
    { name: "the global's", global: hostGlobal({ theme: "midnight" }), theme: "midnight" },
    { name: "the query's before the global's", global: hostGlobal({ theme: "midnight" }), query: { theme: "ivory" }, theme: "ivory" },
    { name: "an unknown query theme", global: hostGlobal({ theme: "sepia" }), query: { theme: "solarized" }, theme: "graphite" },
    { name: "a name in other letter case", global: hostGlobal({ theme: "Evergreen" }), theme: "graphite" },
    { name: "no global at all", global: null, query: { theme: "evergreen" }, theme: "evergreen" },
  ];
  for (const c of selection) {
    test(`theme chosen: ${c.name}`, async (t) => {
      const { look } = await appearance(t, { global: c.global, query: c.query });
      assert.equal(look.theme, c.theme);
      assert.equal(look.visible, "visible");
    });
  }

  // Background, text, danger colour and colour scheme of each palette.
  const palettes = [
    ["graphite", "dark", "rgb(26, 26, 26)", "rgba(255, 255, 255, 0.92)", "rgb(252, 165, 165)"],
    ["midnight", "dark", "rgb(18, 22, 31)", "rgba(230, 236, 245, 0.94)", "rgb(252, 165, 165)"],
    ["evergreen", "dark", "rgb(20, 26, 23)", "rgba(231, 239, 233, 0.94)", "rgb(252, 165, 165)"],
    ["sepia", "dark", "rgb(28, 24, 21)", "rgba(240, 233, 223, 0.95)", "rgb(252, 165, 165)"],
    ["ivory", "light", "rgb(246, 246, 243)", "rgba(28, 28, 26, 0.92)", "rgb(159, 53, 48)"],
  ];
  for (const [theme, colorScheme, background, text, danger] of palettes) {
    test(`palette of ${theme}`, async (t) => {
      const { view, look } = await appearance(t, {
        global: hostGlobal({ theme, startupRecoveryError: "The update could not be completed." }),
      });
      assert.equal(view.error, true);
      assert.deepEqual(
        { colorScheme: look.colorScheme, background: look.background, text: look.text, danger: look.statusColor },
        { colorScheme, background, text, danger },
      );
    });
  }
});

describe("languages", () => {
  // Heading of the project choice, then the labels of project, retry, new-port, diagnostics.
  const rows = {
    en: [EN.choose, "Select project directory", "Retry local runtime", "Use a new port", "Open diagnostics"],
    zh: ["选择项目", "选择项目目录", "重试本地运行时", "使用新端口", "打开诊断目录"],
    es: ["Elegir un proyecto", "Seleccionar carpeta del proyecto", "Reintentar entorno local", "Usar un puerto nuevo", "Abrir diagnósticos"],
    fr: ["Choisir un projet", "Sélectionner le dossier du projet", "Réessayer le service local", "Utiliser un nouveau port", "Ouvrir les diagnostics"],
    de: ["Projekt auswählen", "Projektordner auswählen", "Lokale Laufzeit erneut starten", "Neuen Port verwenden", "Diagnose öffnen"],
    ja: ["プロジェクトを選択", "プロジェクトフォルダーを選択", "ローカルランタイムを再試行", "新しいポートを使用", "診断を開く"],
    pt: ["Escolher um projeto", "Selecionar pasta do projeto", "Tentar ambiente local novamente", "Usar uma nova porta", "Abrir diagnósticos"],
  };
  const cases = [
    ...Object.keys(rows).map((language) => ({ name: language, language, lang: language, row: language })),
    { name: "a code outside the seven", language: "ko", lang: "ko", row: "en" },
    { name: "a code with a region", language: "pt-BR", lang: "pt-BR", row: "en" },
    { name: "a code that names an object property", language: "constructor", lang: "constructor", row: "en" },
    { name: "no code", language: undefined, lang: "en", row: "en" },
    { name: "a code in the query only", language: undefined, query: { language: "de" }, lang: "en", row: "en" },
  ];
  for (const c of cases) {
    test(`texts for ${c.name}`, async (t) => {
      const { view, look } = await appearance(t, { global: hostGlobal({ language: c.language }), query: c.query });
      const [heading, ...labels] = rows[c.row];
      assert.deepEqual({ title: view.title, labels: look.labels, lang: look.lang }, { title: heading, labels, lang: c.lang });
    });
  }

  test("the recovery texts follow the language too", async (t) => {
    const { view } = await appearance(t, {
      global: hostGlobal({ language: "fr" }),
      query: { mode: "recovery", bootstrapOperationId: "0b7d9a52-8a3f-4f6e-b1c4-52e9d7a0c3f8" },
    });
    assert.deepEqual({ title: view.title, status: view.status }, {
      title: "Le service local s’est arrêté",
      status: "Le service local s’est arrêté",
    });
  });
});
