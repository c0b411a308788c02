// The interface's lint: ESLint's and typescript-eslint's recommended rules (with type information
// from tsconfig.json, as `npm run build` checks it) and React's hook rules.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import { defineConfig, globalIgnores } from 'eslint/config';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default defineConfig([
  globalIgnores(['dist/', 'test-artifacts/']),
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      // The bridge rejects with the back end's message text, and the screens throw and reject
      // with such texts too: a failure here is a string, not an Error.
      '@typescript-eslint/only-throw-error': 'off',
      '@typescript-eslint/prefer-promise-reject-errors': 'off',
      // Stand-ins for promise-returning calls are async so that a throw becomes a rejection.
      '@typescript-eslint/require-await': 'off',
      // The convention tsc's noUnusedParameters already accepts for a named, unused parameter.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
    },
  },
  // Plain JavaScript has no types for the type-aware rules to read.
  { files: ['**/*.{js,mjs}'], extends: [tseslint.configs.disableTypeChecked] },
  {
    files: ['src/**/*.{ts,tsx}', 'tests/**/*.{ts,tsx}'],
    extends: [reactHooks.configs.flat.recommended],
    rules: {
      // Hooks keep the latest handler in a ref written during render, so effects call it
      // without restarting.
      'react-hooks/refs': 'off',
      // Screens reset local state in an effect when what it was read from changes.
      'react-hooks/set-state-in-effect': 'off',
    },
  },
  // The page's code runs in the browser.
  { files: ['src/**', 'tests/**'], languageOptions: { globals: globals.browser } },
  // Tests run the classic scripts from their source text, as the page does.
  { files: ['tests/**'], rules: { '@typescript-eslint/no-implied-eval': 'off' } },
  // Vitest types its asymmetric matchers (expect.any and the like) as any.
  { files: ['tests/**', 'browser/**/*.test.ts'], rules: { '@typescript-eslint/no-unsafe-assignment': 'off' } },
  // Classic scripts, loaded or injected before the page's modules.
  {
    files: ['appearance/**/*.js', 'browser/*.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
  },
  // Build steps, configuration and the end-to-end drivers run in Node.js.
  {
    files: ['*.{js,ts}', 'build/**', 'browser/**/*.{ts,mjs}'],
    languageOptions: { globals: globals.node },
  },
]);
