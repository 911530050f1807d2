// Each page in its typical state, checked with axe-core against WCAG 2 A/AA and best practices:
// names for every control, valid ARIA, contrast, landmarks and headings.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser } = require('./harness');
const { STATES } = require('./states');

const AXE = require.resolve('axe-core/axe.min.js');

test.after(closeBrowser);

async function violations(h) {
  await h.page.addScriptTag({ path: AXE });
  return h.page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
    });
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ') + ': ' + n.failureSummary.split('\n').slice(1).join(' ')),
    }));
  });
}

for (const [file, state] of Object.entries(STATES)) {
  test(`${file} passes the automated accessibility rules`, async () => {
    const h = await openPage(file, state.startup);
    for (const [name, arg] of state.calls) await h.call(name, arg);
    assert.deepEqual(await violations(h), []);
    await h.close();
  });
}

test('settings.html with a pop-up list open passes the automated accessibility rules', async () => {
  const state = STATES['settings.html'];
  const h = await openPage('settings.html', state.startup);
  for (const [name, arg] of state.calls) await h.call(name, arg);
  await h.page.focus('#input_device_popup');
  await h.page.keyboard.press('ArrowDown');
  assert.deepEqual(await violations(h), []);
  await h.close();
});
