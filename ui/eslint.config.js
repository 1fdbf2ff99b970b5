// The interface's lint: run by CTest beside the component tests (ui_lint) with no warning allowed.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import jsxA11y from "eslint-plugin-jsx-a11y";
import globals from "globals";

export default tseslint.config(
  { ignores: ["node_modules/", "e2e/node_modules/", "dist/"] },
  {
    // The pages and the pill: TypeScript and Preact hooks, in the browser.
    files: ["src/**/*.{ts,tsx}", "pill/**/*.ts", "vite.config.ts"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended, jsxA11y.flatConfigs.recommended],
    plugins: { "react-hooks": reactHooks },
    languageOptions: { globals: { ...globals.browser } },
    // Preact writes a label's target as `for`.
    settings: { "jsx-a11y": { attributes: { for: ["htmlFor", "for"] } } },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // A choice's words sit in <span><strong>: three levels below its label.
      // TitleField draws a textarea: a label around it labels that control.
      "jsx-a11y/label-has-associated-control": ["error", { depth: 3, controlComponents: ["TitleField"] }],
      // The only media are audio recordings, and their text alternative is the transcript shown beside them;
      // caption tracks are for video.
      "jsx-a11y/media-has-caption": "off",
    },
  },
  {
    // The shell's bridge script: plain browser JavaScript.
    files: ["bridge.js"],
    extends: [js.configs.recommended],
    languageOptions: {
      sourceType: "script",
      // The shell defines these two before the script runs.
      globals: { ...globals.browser, CORVANE_BRIDGE_TOKEN: "readonly", CORVANE_PAGE_VALUES: "readonly" },
    },
  },
  {
    // The end-to-end tests and this file: plain Node ESM.
    files: ["e2e/**/*.mjs", "eslint.config.js"],
    extends: [js.configs.recommended],
    languageOptions: { globals: { ...globals.node } },
  },
);
