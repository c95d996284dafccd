import assert from 'node:assert/strict';
import { test } from 'node:test';
import { backend, calls, finish, pageOpener, settle, waitForCall } from './harness.mjs';

const open = pageOpener();

// What has the keyboard's focus: the box of an open overlay, or a control by
// its label (a check box by its label's text, a select by its first option).
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (el.matches('.wz-box, .st-box, .update-card')) return `box ${el.className}`;
    if (el.type === 'checkbox') return `check ${el.closest('label').textContent.trim().split(/\s+/).slice(0, 2).join(' ')}`;
    if (el.tagName === 'SELECT') return `select ${el.options[0]?.text ?? ''}`;
    return `${el.tagName.toLowerCase()} ${el.textContent.trim() || el.title}`;
  });
}

// The focus after each of `count` presses of `key`.
async function walk(page, key, count) {
  const seen = [];
  for (let i = 0; i < count; ++i) {
    await page.keyboard.press(key);
    seen.push(await focused(page));
  }
  return seen;
}

// Whether every control behind the overlays is out of the keyboard's reach.
function behindIsInert(page) {
  return page.evaluate(() =>
    ['.drop-zone', '.header select', '.header [title="Settings"]'].every(
      (selector) => document.querySelector(selector).closest('[inert]') !== null,
    ),
  );
}

test('the first-run wizard keeps the keyboard: Tab goes round its own controls, Escape leaves it open', async () => {
  const opened = await open(backend({ onboarded: { result: false }, missing_models: { result: [{ key: 'k', dest: 'd', mb: 1024 }] } }));
  const { page } = opened;
  await page.locator('.wz-box').waitFor();
  assert.equal(await focused(page), 'box wz-box');
  assert.ok(await behindIsInert(page));

  const round = ['button Skip setup', 'check Automatically check', 'check Send anonymous', 'button Continue'];
  assert.deepEqual(await walk(page, 'Tab', 5), [...round, round[0]]);
  assert.deepEqual(await walk(page, 'Shift+Tab', 2), [round[3], round[2]]);
  // Four Tabs from the box never reach the drop zone, so Enter there opens no dialog.
  await page.locator('.wz-box').focus();
  await walk(page, 'Tab', 4);
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.wz-pill.current').innerText(), 'Downloads');
  assert.equal(await focused(page), 'button Download and continue');
  assert.deepEqual(await page.evaluate(() => window.testHost.opened), []);

  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal(await page.locator('.wz-box').count(), 1);

  // Done through the keyboard: the page is reachable again.
  await page.locator('.wz-box').focus();
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'button Skip setup');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.wz-box').count(), 0);
  assert.equal(await page.locator('[inert]').count(), 0);
  await finish(opened);
});

// The page at rest with its settings panel opened from the keyboard.
async function settingsByKeyboard() {
  const opened = await open(backend());
  const { page } = opened;
  await waitForCall(page, 'onboarded');
  await page.getByTitle('Settings').focus();
  await page.keyboard.press('Enter');
  await page.locator('.st-box').waitFor();
  return opened;
}

test('the settings panel keeps the keyboard, closes on Escape and gives the focus back', async () => {
  const opened = await settingsByKeyboard();
  const { page } = opened;
  assert.equal(await focused(page), 'box st-box');
  assert.ok(await behindIsInert(page));

  const round = [
    'select alba',
    'select Use when available',
    'button Replay the setup wizard',
    'check Automatically check',
    'check Share anonymous',
    'button Close',
  ];
  assert.deepEqual(await walk(page, 'Tab', 7), [...round, round[0]]);
  assert.deepEqual(await walk(page, 'Shift+Tab', 2), [round[5], round[4]]);

  // The theme's accent, not the web view's blue, on the check box and the ring
  // the keyboard's place wears.
  const look = await page.evaluate(() => {
    const style = getComputedStyle(document.activeElement);
    return [style.accentColor, style.outlineStyle, style.outlineColor];
  });
  assert.deepEqual(look, ['rgb(176, 122, 46)', 'solid', 'rgb(227, 169, 79)']);

  await page.keyboard.press('Escape');
  await page.locator('.st-box').waitFor({ state: 'detached' });
  assert.equal(await focused(page), 'button ⚙');
  assert.equal(await page.locator('[inert]').count(), 0);
  assert.equal((await calls(page, 'settings_opened')).length, 1);

  // Escape closes the panel, and nothing when none is open.
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal((await calls(page, 'settings_opened')).length, 1);
  await finish(opened);
});

test('the wizard replayed from the settings keeps the keyboard and hands it back to the settings button', async () => {
  const opened = await settingsByKeyboard();
  const { page } = opened;
  await walk(page, 'Tab', 3);
  assert.equal(await focused(page), 'button Replay the setup wizard');
  await page.keyboard.press('Enter');
  await page.locator('.wz-box').waitFor();
  assert.equal(await page.locator('.st-box').count(), 0);
  assert.equal(await focused(page), 'box wz-box');
  assert.ok(await behindIsInert(page));
  const accent = await page.locator('.wz-check input').first().evaluate((el) => getComputedStyle(el).accentColor);
  assert.equal(accent, 'rgb(227, 169, 79)');
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal(await page.locator('.wz-box').count(), 1);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.wz-box').count(), 0);
  assert.equal(await focused(page), 'button ⚙');
  await finish(opened);
});

test('a required update keeps the keyboard on its one button', async () => {
  const update = { latest: '0.8.0', url: null, notes: null, updateAvailable: true, updateRequired: true };
  const opened = await open(backend({ check_updates: { result: update } }));
  const { page } = opened;
  await page.locator('.update-card').waitFor();
  assert.equal(await focused(page), 'box update-card');
  assert.ok(await behindIsInert(page));
  assert.deepEqual(await walk(page, 'Tab', 2), ['button Download the update', 'button Download the update']);
  assert.deepEqual(await walk(page, 'Shift+Tab', 1), ['button Download the update']);
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal(await page.locator('.update-card').count(), 1);
  await finish(opened);
});
