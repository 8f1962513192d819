// The page's lint gate: ESLint's recommended rules and the layout the page's
// scripts are written in. The page is classic scripts that share one global
// scope: what app.js and the dictionary define at their top level is what the
// views may use, so those names are read from the files themselves.
import fs from 'node:fs';
import js from '@eslint/js';
import stylistic from '@stylistic/eslint-plugin';
import globals from 'globals';

function topLevelNames(file) {
  const text = fs.readFileSync(new URL(file, import.meta.url), 'utf8');
  const names = {};
  for (const m of text.matchAll(/^(?:async )?function ([\w$]+)|^var ([\w$]+)/gm)) names[m[1] || m[2]] = 'readonly';
  return names;
}

const shared = topLevelNames('./public/app.js');

export default [
  { files: ['public/**/*.js'], ...js.configs.recommended },
  {
    files: ['public/**/*.js'],
    plugins: { '@stylistic': stylistic },
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser, I18N: 'readonly', I18N_EN: 'readonly', createStitcher: 'readonly' },
    },
    rules: {
      'no-unused-vars': ['error', { vars: 'local', args: 'none', caughtErrors: 'none' }],
      'no-empty': ['error', { allowEmptyCatch: true }],
      '@stylistic/indent': ['error', 2, { SwitchCase: 1, flatTernaryExpressions: true, ignoredNodes: ['ConditionalExpression', 'ConditionalExpression *'] }],
      '@stylistic/quotes': ['error', 'single', { avoidEscape: true }],
      '@stylistic/semi': ['error', 'always'],
      '@stylistic/no-trailing-spaces': 'error',
      '@stylistic/eol-last': 'error',
      '@stylistic/no-tabs': 'error',
      '@stylistic/no-multiple-empty-lines': ['error', { max: 1 }],
      '@stylistic/brace-style': ['error', '1tbs', { allowSingleLine: true }],
      '@stylistic/comma-dangle': ['error', 'always-multiline'],
      '@stylistic/keyword-spacing': 'error',
      '@stylistic/space-before-blocks': 'error',
      '@stylistic/space-infix-ops': 'error',
      '@stylistic/comma-spacing': 'error',
      '@stylistic/max-len': ['error', { code: 200, ignoreStrings: true, ignoreTemplateLiterals: true }],
    },
  },
  {
    // The views use what the shell shares.
    files: ['public/views/*.js', 'public/demo.js'],
    languageOptions: { globals: shared },
  },
  {
    // The dictionary is data: one global, long lines.
    files: ['public/i18n.en.js'],
    languageOptions: { globals: { I18N_EN: 'off' } },
    rules: { 'no-unused-vars': 'off', '@stylistic/max-len': 'off' },
  },
];
