import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  answer,
  backend,
  calls,
  finish,
  pageOpener,
  settle,
  textOf,
  waitForCall,
} from './harness.mjs';

const open = pageOpener();

const update = (fields) => ({
  result: { latest: '0.8.0', url: null, notes: null, updateAvailable: false, updateRequired: false, ...fields },
});

test('an available update shows a bar that opens the page or goes away for now', async () => {
  const url = 'https://quillmere.example/tovu/0.8.0';
  const opened = await open(backend({ check_updates: update({ url, notes: 'Faster mixing', updateAvailable: true }) }));
  const { page } = opened;
  const bar = page.locator('.update-bar');
  await bar.waitFor();
  assert.equal(await textOf(bar.locator('.update-text')), 'Version 0.8.0 is available: Faster mixing.');
  await bar.getByRole('button', { name: 'Download' }).click();
  assert.deepEqual(await waitForCall(page, 'open_update_url'), [{ url }]);
  await bar.getByRole('button', { name: 'Later' }).click();
  assert.equal(await bar.count(), 0);

  await page.getByRole('button', { name: 'quillmere.example' }).click();
  assert.deepEqual(await page.evaluate(() => window.testHost.urls), ['https://quillmere.example/']);
  await finish(opened);
});

test('a required update blocks the page until it is downloaded', async () => {
  for (const [notes, text] of [
    [null, 'This version of Quillmere Tovu has to be updated before it can keep running. The download only takes a moment.'],
    ['security fix', 'This version of Quillmere Tovu has to be updated before it can keep running (security fix). The download only takes a moment.'],
  ]) {
    const opened = await open(backend({ check_updates: update({ notes, updateAvailable: true, updateRequired: true }) }));
    const { page } = opened;
    const overlay = page.locator('.update-overlay');
    await overlay.waitFor();
    assert.equal(await textOf(overlay.locator('h2')), 'Update needed');
    assert.equal(await textOf(overlay.locator('p')), text);
    assert.equal(await page.locator('.update-bar').count(), 0);
    // Without a url the button opens nothing; the overlay stays over the page.
    await overlay.getByRole('button', { name: 'Download the update' }).click();
    await settle(page);
    assert.equal((await calls(page, 'open_update_url')).length, 0);
    const onTop = await page.evaluate(() => document.elementFromPoint(500, 130).closest('.update-overlay') !== null);
    assert.ok(onTop);
    assert.equal(
      await overlay.evaluate((el) => getComputedStyle(el).backgroundColor),
      'rgba(0, 0, 0, 0.65)',
    );
    await finish(opened);
  }
});

test('the settings panel edits the settings and the assistant entry', async () => {
  const exe = '/opt/tovu/tovu-mcp';
  const info = (claudeInstalled, claudeConfigured) => ({
    result: { exe, claudeInstalled, claudeConfigured, snippet: '{\n  "mcpServers": {}\n}' },
  });
  const opened = await open(
    backend({
      get_settings: { result: { gpu: 'auto', targetLang: 'es', voice: 'lola', analytics: true, checkUpdates: true } },
      mcp_info: info(true, false),
      voices: { queue: [{ result: ['alba', 'lola'] }, { result: ['alba', 'estelle'] }] },
    }),
  );
  const { page } = opened;
  await waitForCall(page, 'onboarded');

  // A new language saves the voice as it was; the voice list then follows.
  await page.locator('.header select').selectOption('fr');
  await page.waitForFunction(() => window.testHost.calls.filter((c) => c.command === 'voices').length === 2);
  assert.deepEqual((await calls(page, 'set_settings')).at(-1).settings, {
    gpu: 'auto',
    targetLang: 'fr',
    voice: 'lola',
    analytics: true,
    checkUpdates: true,
  });

  await page.getByTitle('Settings').click();
  const panel = page.locator('.st-box');
  await panel.waitFor();
  assert.equal((await calls(page, 'settings_opened')).length, 1);
  const voice = panel.locator('.st-row', { hasText: 'Voice' }).locator('select');
  assert.deepEqual(await voice.locator('option').allInnerTexts(), ['alba', 'estelle']);
  assert.equal(await voice.inputValue(), 'alba');

  // Each change saves all five values.
  await voice.selectOption('estelle');
  await panel.locator('.st-row', { hasText: 'Graphics card' }).locator('select').selectOption('off');
  await panel.getByText('Automatically check for updates').click();
  await panel.getByText('Share anonymous usage statistics').click();
  await waitForCall(page, 'set_settings', 5);
  assert.deepEqual((await calls(page, 'set_settings')).slice(1).map((args) => args.settings), [
    { gpu: 'auto', targetLang: 'fr', voice: 'estelle', analytics: true, checkUpdates: true },
    { gpu: 'off', targetLang: 'fr', voice: 'estelle', analytics: true, checkUpdates: true },
    { gpu: 'off', targetLang: 'fr', voice: 'estelle', analytics: true, checkUpdates: false },
    { gpu: 'off', targetLang: 'fr', voice: 'estelle', analytics: false, checkUpdates: false },
  ]);

  // A failed save is a toast; the panel stays with the new value.
  await answer(page, 'set_settings', { error: 'cannot resolve the app config directory' });
  await voice.selectOption('alba');
  await page.locator('.toast', { hasText: 'cannot resolve the app config directory' }).waitFor();
  assert.equal(await voice.inputValue(), 'alba');
  assert.equal(await panel.count(), 1);

  // Assistant: add, then a remove whose rejection is shown and still refreshes.
  const assistant = panel.locator('.st-assistant');
  assert.equal(await textOf(assistant.locator('h3')), 'Use with AI assistants');
  await answer(page, 'mcp_info', info(true, true));
  await assistant.getByRole('button', { name: 'Add to Claude Desktop' }).click();
  await assistant.getByText('Set up in Claude Desktop.').waitFor();
  assert.equal((await calls(page, 'mcp_add_claude')).length, 1);
  await page.locator('.toast', { hasText: 'Added. Restart Claude Desktop to pick it up.' }).waitFor();

  await answer(page, 'mcp_remove_claude', { error: 'Permission denied (os error 13)' });
  await answer(page, 'mcp_info', info(true, false));
  await assistant.getByRole('button', { name: 'Remove' }).click();
  await page.locator('.toast', { hasText: 'Permission denied (os error 13)' }).waitFor();
  await assistant.getByRole('button', { name: 'Add to Claude Desktop' }).waitFor();

  // A failed add is a toast and leaves the section as it was.
  await answer(page, 'mcp_add_claude', { error: 'claude_desktop_config.json is not a JSON object; not touching it' });
  await assistant.getByRole('button', { name: 'Add to Claude Desktop' }).click();
  await page.locator('.toast', { hasText: 'not touching it' }).waitFor();
  assert.equal((await calls(page, 'mcp_info')).length, 3);

  // Clicks inside stay; the backdrop and Close close; reopening counts again.
  await panel.locator('h2').click();
  assert.equal(await panel.count(), 1);
  await page.mouse.click(20, 700);
  assert.equal(await panel.count(), 0);
  await page.getByTitle('Settings').click();
  await panel.getByRole('button', { name: 'Close' }).click();
  assert.equal(await panel.count(), 0);
  assert.equal((await calls(page, 'settings_opened')).length, 2);
  await finish(opened);
});

test('the assistant section by what the back-end knows', async () => {
  const snippet = '{\n  "mcpServers": {\n    "quillmere-tovu": {\n      "command": "/opt/tovu/tovu-mcp"\n    }\n  }\n}';
  for (const [name, mcp, expected] of [
    ['no executable', { exe: null, claudeInstalled: true, claudeConfigured: true, snippet: null }, null],
    ['no assistant', { exe: '/opt/tovu/tovu-mcp', claudeInstalled: false, claudeConfigured: false, snippet }, 'snippet'],
    ['nothing to offer', { exe: '/opt/tovu/tovu-mcp', claudeInstalled: false, claudeConfigured: false, snippet: null }, 'empty'],
  ]) {
    const opened = await open(backend({ mcp_info: { result: mcp } }));
    const { page } = opened;
    await waitForCall(page, 'onboarded');
    await page.getByTitle('Settings').click();
    const assistant = page.locator('.st-assistant');
    if (expected === null) {
      await page.locator('.st-box').waitFor();
      assert.equal(await assistant.count(), 0, name);
    } else if (expected === 'snippet') {
      assert.equal(
        await textOf(assistant.locator('.st-line')),
        'For other assistants, add this to their tool settings:',
        name,
      );
      const box = assistant.locator('textarea');
      assert.equal(await box.inputValue(), snippet, name);
      assert.equal(await box.getAttribute('readonly'), '', name);
      assert.equal(await box.getAttribute('rows'), '4', name);
      assert.equal(await box.evaluate((el) => getComputedStyle(el).resize), 'none', name);
    } else {
      assert.equal(await assistant.locator('button, textarea').count(), 0, name);
    }
    await finish(opened);
  }
});
