import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  answer,
  backend,
  calls,
  checkScreenshot,
  emit,
  finish,
  pageOpener,
  settle,
  textOf,
  waitForCall,
} from './harness.mjs';

const open = pageOpener();

const file = (mb) => ({ key: `k${mb}`, dest: `d${mb}`, mb });

test('first start with files missing: wizard after the onboarded answer, language, download, error, retry, finish', async () => {
  const opened = await open(
    backend({ onboarded: 'hold', missing_models: { result: [file(1024), file(1536)] } }),
  );
  const { page } = opened;
  const wizard = page.locator('.wz-box');

  // Every step up to the onboarded question has run; the wizard waits for its answer.
  await page.waitForFunction(() => window.testHost.held().includes('onboarded'));
  assert.deepEqual(
    (await page.evaluate(() => window.testHost.calls)).map((call) => call.command),
    ['languages', 'get_settings', 'check_updates', 'mcp_info', 'voices', 'missing_models', 'onboarded'],
  );
  assert.deepEqual(
    (await page.evaluate(() => window.testHost.listening())).sort(),
    ['dev:drop', 'job:progress', 'job:result', 'job:start', 'model:done', 'model:error', 'model:progress'],
  );
  assert.equal(await wizard.count(), 0);
  await page.evaluate(() => window.testHost.release('onboarded', { result: false }));
  await wizard.waitFor();

  // Welcome.
  assert.equal(await textOf(page.locator('.wz-pills')), 'Welcome Downloads Ready');
  assert.equal(await textOf(page.locator('.wz-pill.current')), 'Welcome');
  assert.equal(await textOf(wizard.locator('h2')), 'Welcome to Quillmere Tovu');
  assert.equal(await wizard.locator('.wz-row').count(), 3);
  await checkScreenshot(page, 'wizard_welcome', [0xd9, 0xa9, 0x4a]);
  await wizard.getByText('Send anonymous usage statistics').click();
  assert.equal((await calls(page, 'set_settings')).length, 0, 'wizard choices wait for the end');
  await wizard.getByRole('button', { name: 'Continue' }).click();

  // Downloads: the card follows the language chosen here, and so does the header.
  const card = wizard.locator('.wz-item');
  assert.equal(await textOf(card.locator('.wz-item-title')), 'Language files for Spanish');
  assert.equal(await textOf(card.locator('.wz-item-state')), '2.5 GB · click to download');
  assert.equal(await textOf(wizard.locator('.wz-main')), 'Download and continue');
  await answer(page, 'missing_models', { result: [file(2048)] });
  await wizard.locator('select').selectOption('fr');
  await page.waitForFunction(() => document.querySelector('.wz-item-title').textContent.includes('French'));
  await page.getByText('2.0 GB · click to download').waitFor();
  assert.equal(await page.locator('.header select').inputValue(), 'fr');
  assert.equal((await calls(page, 'set_settings')).at(-1).settings.targetLang, 'fr');
  assert.deepEqual((await calls(page, 'voices')).at(-1), { to: 'fr' });
  assert.deepEqual((await calls(page, 'missing_models')).at(-1), { to: 'fr' });

  // Download with progress.
  await card.click();
  assert.deepEqual(await waitForCall(page, 'download_models'), [{ to: 'fr' }]);
  await page.locator('.wz-download-row').waitFor();
  assert.ok(await card.isDisabled());
  await emit(page, 'model:progress', { file: 'tts/french_24l/model.safetensors', fileIndex: 0, fileCount: 2, received: 50, total: 100 });
  await page.getByText('Language files for French 25%').waitFor();
  assert.equal(await textOf(card.locator('.wz-item-state')), '25%');

  // An error returns the card to its offer; the main view's card shows the text.
  await emit(page, 'model:error', { message: 'could not reach models host' });
  await page.getByText('2.0 GB · click to download').waitFor();
  assert.equal(await page.locator('.wz-download-row').count(), 0);
  assert.equal(await textOf(page.locator('.download-card .error-line')), 'could not reach models host');
  assert.equal(await page.locator('.download-card').getByRole('button', { name: 'Retry' }).count(), 1);

  // Retry from the wizard's card, then on to Ready while it runs.
  await card.click();
  await waitForCall(page, 'download_models', 2);
  await emit(page, 'model:progress', { file: 'model.safetensors', fileIndex: 0, fileCount: 2, received: 74, total: 100 });
  await page.getByText('Language files for French 37%').waitFor();
  await wizard.getByRole('button', { name: 'Continue' }).click();
  assert.equal(await textOf(wizard.locator('h2')), 'You are ready');
  assert.equal(
    await textOf(wizard.locator('.wz-note')),
    'Downloading Language files for French: 37%. It keeps going after you close this.',
  );
  await wizard.getByRole('button', { name: 'Back' }).click();
  assert.equal(await textOf(wizard.locator('h2')), 'One-time downloads');
  await wizard.getByRole('button', { name: 'Continue' }).click();

  // Finishing marks the onboarding and saves the wizard's choices; the download
  // goes on in the main view's card until it is done.
  await wizard.getByRole('button', { name: 'Open Quillmere Tovu' }).click();
  assert.equal(await wizard.count(), 0);
  assert.deepEqual(await waitForCall(page, 'set_onboarded'), [{ on: true }]);
  assert.deepEqual((await calls(page, 'set_settings')).at(-1).settings, {
    gpu: 'auto',
    targetLang: 'fr',
    voice: 'alba',
    analytics: false,
    checkUpdates: true,
  });
  assert.equal(await textOf(page.locator('.download-card .muted-line')), 'model.safetensors (1 of 2)');
  const before = (await calls(page, 'missing_models')).length;
  await emit(page, 'model:done', {});
  await page.locator('.download-card').waitFor({ state: 'detached' });
  await waitForCall(page, 'missing_models', before + 1);
  assert.equal((await calls(page, 'tovu_files')).length, 0);
  await finish(opened);
});

test('first start: picking a language whose files are present leaves the wizard open and onboarding undone', async () => {
  const opened = await open(backend({ onboarded: { result: false }, missing_models: { result: [file(1024)] } }));
  const { page } = opened;
  const wizard = page.locator('.wz-box');
  await wizard.getByRole('button', { name: 'Continue' }).click();
  await answer(page, 'missing_models', { result: [] });
  await wizard.locator('select').selectOption('pt');
  await page.locator('.wz-item-state.installed').waitFor();
  await settle(page);
  assert.equal(await textOf(wizard.locator('h2')), 'One-time downloads');
  assert.equal((await calls(page, 'set_onboarded')).length, 0);
  await finish(opened);
});

test('first start with every file present completes onboarding silently with the saved settings', async () => {
  const opened = await open(
    backend({
      onboarded: { result: false },
      get_settings: { result: { gpu: 'off', targetLang: 'de', voice: '', analytics: null, checkUpdates: false } },
      voices: { result: ['alba', 'juergen'] },
    }),
  );
  const { page } = opened;
  assert.deepEqual(await waitForCall(page, 'set_onboarded'), [{ on: true }]);
  await settle(page);
  assert.equal(await page.locator('.wz-box').count(), 0);
  assert.deepEqual(await calls(page, 'set_settings'), [
    { settings: { gpu: 'off', targetLang: 'de', voice: 'alba', analytics: true, checkUpdates: false } },
  ]);
  assert.equal((await calls(page, 'check_updates')).length, 0);
  assert.equal(await page.locator('.header select').inputValue(), 'de');
  await finish(opened);
});

test('start-up steps that fail stop the sequence and show their text', async () => {
  for (const [name, overrides, lastCommand] of [
    ['missing list rejected', { onboarded: { result: false }, missing_models: { error: 'no models folder' } }, 'onboarded'],
    ['settings rejected', { get_settings: { error: 'settings unreadable' } }, 'get_settings'],
    ['unknown language kept out', { get_settings: { result: { targetLang: 'xx' } }, mcp_info: { error: 'mcp broke' } }, 'mcp_info'],
  ]) {
    const opened = await open(backend(overrides));
    const { page } = opened;
    await waitForCall(page, lastCommand);
    await settle(page);
    const commands = (await page.evaluate(() => window.testHost.calls)).map((call) => call.command);
    assert.equal(commands.at(-1), lastCommand, name);
    assert.equal(await page.locator('.wz-box').count(), 0, name);
    assert.equal((await calls(page, 'set_onboarded')).length, 0, name);
    const toast = page.locator('.toast');
    if (lastCommand === 'onboarded') assert.equal(await toast.count(), 0, name);
    else assert.equal(await textOf(toast), overrides[lastCommand].error, name);
    assert.equal(await page.locator('.header select').inputValue(), 'es', name);
    await finish(opened);
  }
});

test('wizard replayed from the settings: unknown size, language change, pause, installed, skip', async () => {
  const opened = await open(
    backend({ missing_models: { queue: [{ error: 'language not served' }, { result: [file(1024)] }] } }),
  );
  const { page } = opened;
  await waitForCall(page, 'onboarded');
  await page.getByTitle('Settings').click();
  await page.getByRole('button', { name: 'Replay the setup wizard' }).click();
  assert.equal(await page.locator('.st-box').count(), 0);
  const wizard = page.locator('.wz-box');
  assert.equal(await textOf(page.locator('.wz-pill.current')), 'Welcome');
  await wizard.getByRole('button', { name: 'Continue' }).click();

  // Size unknown: the card offers, but nothing starts.
  const card = wizard.locator('.wz-item');
  assert.equal(await textOf(card.locator('.wz-item-state')), '… · click to download');
  await card.click();
  await settle(page);
  assert.equal((await calls(page, 'download_models')).length, 0);

  // A language whose size is known; start, then pause.
  await wizard.locator('select').selectOption('it');
  await page.getByText('1.0 GB · click to download').waitFor();
  await card.click();
  await page.locator('.wz-download-row').waitFor();
  await wizard.getByRole('button', { name: 'Pause' }).click();
  assert.equal(await page.locator('.wz-download-row').count(), 0);
  await waitForCall(page, 'cancel_download');
  await emit(page, 'model:error', { message: 'cancelled' });
  await settle(page);
  assert.equal(await page.locator('.error-line').count(), 0);
  assert.equal(await page.locator('.download-card').count(), 0);
  assert.equal(await textOf(card.locator('.wz-item-state')), '1.0 GB · click to download');

  // Nothing missing for this language: installed, disabled, plain Continue.
  await answer(page, 'missing_models', { result: [] });
  await wizard.locator('select').selectOption('pt');
  await page.locator('.wz-item-state.installed').waitFor();
  assert.equal(await textOf(card.locator('.wz-item-state')), 'Installed');
  assert.ok(await card.isDisabled());
  assert.equal(await textOf(wizard.locator('.wz-main')), 'Continue');

  // Skipping also writes the marker and saves.
  const saves = (await calls(page, 'set_settings')).length;
  await wizard.getByRole('button', { name: 'Skip setup' }).click();
  assert.equal(await wizard.count(), 0);
  assert.deepEqual(await waitForCall(page, 'set_onboarded'), [{ on: true }]);
  assert.equal((await calls(page, 'set_settings')).length, saves + 1);
  await finish(opened);
});

test('with the size unknown, "Download and continue" starts nothing and the Ready note says so', async () => {
  const opened = await open(backend({ missing_models: { error: 'language not served' } }));
  const { page } = opened;
  await waitForCall(page, 'onboarded');
  await page.getByTitle('Settings').click();
  await page.getByRole('button', { name: 'Replay the setup wizard' }).click();
  const wizard = page.locator('.wz-box');
  await wizard.getByRole('button', { name: 'Continue' }).click();
  await wizard.getByRole('button', { name: 'Download and continue' }).click();
  assert.equal(await textOf(wizard.locator('h2')), 'You are ready');
  assert.equal((await calls(page, 'download_models')).length, 0);
  assert.equal(
    await textOf(wizard.locator('.wz-note')),
    'Language files for Spanish is not downloaded yet. Quillmere Tovu offers it again when you need it, or from Settings.',
  );
  await finish(opened);
});
