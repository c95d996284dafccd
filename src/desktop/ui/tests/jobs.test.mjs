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

const file = (key, mb) => ({ key, dest: key, mb });

async function ready(overrides = {}) {
  const opened = await open(backend(overrides));
  await waitForCall(opened.page, 'onboarded');
  await settle(opened.page);
  return opened;
}

const card = (page, name) => page.locator('.job-card').filter({ has: page.locator('.job-name', { hasText: name }) });

test('two files dropped while language files are missing wait for the download, then both are queued', async () => {
  const opened = await ready();
  const { page } = opened;
  await answer(page, 'missing_models', { result: [file('htdemucs_fp16weights.onnx', 700), file('tts/spanish_24l/config.yaml', 324)] });

  await page.evaluate(() => window.testHost.drag('enter'));
  await page.locator('.drop-zone.dragging').waitFor();
  await page.evaluate(() => window.testHost.drag('drop', ['/videos/a.mp4', 'C:\\clips\\b.mkv']));
  const download = page.locator('.download-card');
  await download.waitFor();
  assert.equal(await page.locator('.drop-zone.dragging').count(), 0);
  assert.equal(
    await textOf(download.locator('.muted-line')),
    'Dubbing into Spanish needs about 1.0 GB of language files, downloaded once and stored on this computer. Files already installed by other Quillmere apps are reused.',
  );
  assert.equal((await calls(page, 'tovu_files')).length, 0);

  await download.getByRole('button', { name: 'Download and start' }).click();
  assert.deepEqual(await waitForCall(page, 'download_models'), [{ to: 'es' }]);
  await emit(page, 'model:progress', { file: 'htdemucs_fp16weights.onnx', fileIndex: 0, fileCount: 2, received: 0, total: 0 });
  await download.getByText('htdemucs_fp16weights.onnx (1 of 2)').waitFor();
  assert.equal(await download.locator('.progress-fill').evaluate((el) => el.style.width), '0%');
  await emit(page, 'model:progress', { file: 'tts/spanish_24l/config.yaml', fileIndex: 1, fileCount: 2, received: 1, total: 2 });
  await download.getByText('config.yaml (2 of 2)').waitFor();
  assert.equal(await download.locator('.progress-fill').evaluate((el) => el.style.width), '75%');
  assert.equal(await textOf(download.getByRole('button')), 'Cancel');

  await answer(page, 'missing_models', { result: [] });
  await answer(page, 'tovu_files', { result: [{ id: 1, path: '/videos/a.mp4' }, { id: 2, path: 'C:\\clips\\b.mkv' }] });
  await emit(page, 'model:done', {});
  await waitForCall(page, 'tovu_files');
  await page.locator('.job-card').nth(1).waitFor();
  assert.deepEqual(await calls(page, 'tovu_files'), [{ paths: ['/videos/a.mp4', 'C:\\clips\\b.mkv'], to: 'es' }]);
  // A backslash is part of a file name here.
  assert.deepEqual(await page.locator('.job-name').allInnerTexts(), ['C:\\clips\\b.mkv', 'a.mp4']);
  assert.equal(await page.locator('.job-name').first().getAttribute('title'), 'C:\\clips\\b.mkv');
  assert.equal(await page.locator('.download-card').count(), 0);
  assert.deepEqual(await page.locator('.job-card .muted-line').allInnerTexts(), ['Waiting…', 'Waiting…']);
  await finish(opened);
});

test('the download card: not now drops the files, cancel shows no error, a self-test drop downloads on its own', async () => {
  const opened = await ready();
  const { page } = opened;
  await answer(page, 'missing_models', { result: [file('gemma.gguf', 2963)] });
  const download = page.locator('.download-card');

  await emit(page, 'model:progress', { file: 'early', fileIndex: 0, fileCount: 1, received: 1, total: 2 });
  await page.evaluate(() => window.testHost.drag('drop', ['/v/a.mp4']));
  await download.waitFor();
  assert.equal(await textOf(download.locator('.muted-line')), 'Dubbing into Spanish needs about 2.9 GB of language files, downloaded once and stored on this computer. Files already installed by other Quillmere apps are reused.');
  await download.getByRole('button', { name: 'Not now' }).click();
  assert.equal(await download.count(), 0);
  await emit(page, 'model:done', {});
  await settle(page);
  assert.equal((await calls(page, 'tovu_files')).length, 0);

  // The self-test's drop starts the download itself; Cancel removes the card
  // before the back-end's error arrives.
  await emit(page, 'dev:drop', { autoDownload: true, paths: ['/v/b.mp4'] });
  await waitForCall(page, 'download_models');
  await download.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await download.count(), 0);
  await waitForCall(page, 'cancel_download');
  await emit(page, 'model:error', { message: 'cancelled' });
  await settle(page);
  assert.equal(await download.count(), 0);

  // A rejected start turns the card to its error and offers a retry.
  await answer(page, 'download_models', { error: 'no space left on device' });
  await emit(page, 'dev:drop', { autoDownload: false, paths: ['/v/c.mp4'] });
  await download.getByRole('button', { name: 'Download and start' }).click();
  await download.locator('.error-line', { hasText: 'no space left on device' }).waitFor();
  assert.equal(await page.locator('.toast').count(), 0);
  await answer(page, 'download_models', { result: null });
  await download.getByRole('button', { name: 'Retry' }).click();
  await download.locator('.progress').waitFor();
  assert.equal((await calls(page, 'download_models')).length, 3);
  await finish(opened);
});

test('a card is named by the last part of its path, split as the platform splits paths', async () => {
  for (const [platform, rows] of [
    [
      'Linux x86_64',
      [
        ['/videos/a.mp4', 'a.mp4'],
        ['/home/me/notes\\script.mp4', 'notes\\script.mp4'],
        ['C:\\clips\\b.mkv', 'C:\\clips\\b.mkv'],
      ],
    ],
    [
      'Win32',
      [
        ['C:\\clips\\b.mkv', 'b.mkv'],
        ['C:/clips/mixed\\c.mkv', 'c.mkv'],
        ['//server/share/d.mp4', 'd.mp4'],
      ],
    ],
  ]) {
    const paths = rows.map(([path]) => path);
    const opened = await open(backend({ tovu_files: { result: paths.map((path, i) => ({ id: i + 1, path })) } }), {
      platform,
    });
    const { page } = opened;
    await waitForCall(page, 'onboarded');
    await page.evaluate((dropped) => window.testHost.drag('drop', dropped), paths);
    await page.locator('.job-card').nth(rows.length - 1).waitFor();
    assert.deepEqual(await page.locator('.job-name').allInnerTexts(), rows.map(([, name]) => name).reverse(), platform);
    await finish(opened);
  }
});

test('a toast stays 5000 ms from its own start; an older timer does not end a newer toast', async () => {
  const opened = await ready({ tovu_files: { queue: [{ error: 'first' }, { error: 'second' }] } });
  const { page } = opened;
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  const toast = page.locator('.toast');
  await page.evaluate(() => window.testHost.drag('drop', ['/v/a.mp4']));
  await toast.getByText('first').waitFor();
  await page.clock.runFor(3000);
  await page.evaluate(() => window.testHost.drag('drop', ['/v/b.mp4']));
  await toast.getByText('second').waitFor();
  // The first toast's 5000 ms are over. (The page's timers are stopped, so
  // nothing here waits on one.)
  await page.clock.runFor(2500);
  assert.equal(await textOf(toast), 'second');
  await page.clock.runFor(2499);
  assert.equal(await textOf(toast), 'second');
  await page.clock.runFor(1);
  await toast.waitFor({ state: 'detached' });
  await finish(opened);
});

test('a rejected voices answer after the header\'s language change is a toast; the choice is still saved', async () => {
  const opened = await ready();
  const { page } = opened;
  await answer(page, 'voices', { error: 'no voices installed for French' });
  await page.locator('.header select').selectOption('fr');
  await page.locator('.toast', { hasText: 'no voices installed for French' }).waitFor();
  assert.deepEqual((await calls(page, 'voices')).at(-1), { to: 'fr' });
  assert.equal((await calls(page, 'set_settings')).at(-1).settings.targetLang, 'fr');
  await finish(opened);
});

const RESULT = {
  outPath: '/data/output/job-1/clip_dubbed_es.mp4',
  suggestedName: 'clip_dubbed_es.mp4',
  srtOriginal: ['/data/output/job-1/clip.original.srt', 'clip.original.srt'],
  srtTranslated: ['/data/output/job-1/clip.es.srt', 'clip.es.srt'],
  utterances: 12,
  words: 1234,
  videoSeconds: 65.4,
  outBytes: 3456789,
  keptOriginal: [4],
  overflows: [1, 2, 3],
  elapsedMs: 3600000,
};

test('jobs run through every stage, finish with a preview and save; the theme holds', async () => {
  const opened = await ready({ tovu_files: { result: [{ id: 1, path: '/videos/clip.mp4' }, { id: 2, path: '/videos/talk.mov' }] } });
  const { page } = opened;
  await page.evaluate(() => window.testHost.dialogs.open.push(['/videos/clip.mp4', '/videos/talk.mov']));
  await page.locator('.drop-zone').click();
  await page.locator('.job-card').nth(1).waitFor();
  assert.deepEqual(await page.evaluate(() => window.testHost.opened), [
    {
      multiple: true,
      filters: [{ name: 'Video or audio', extensions: ['mp4', 'mkv', 'mov', 'avi', 'webm', 'm4v', 'wav', 'mp3', 'flac', 'm4a'] }],
    },
  ]);

  const clip = card(page, 'clip.mp4');
  await emit(page, 'job:start', { id: 1 });
  await clip.getByText('Separating music…').waitFor();
  for (const [stage, frac, label, width] of [
    ['separate', 0.5, 'Separating music', 10],
    ['transcribe', 1.7, 'Reading speech', 40],
    ['translate', 0, 'Translating', 40],
    ['voice', 0.5, 'Creating the new voice track', 70],
    ['mix', 0.25, 'Mixing and saving', 85],
  ]) {
    await emit(page, 'job:progress', { id: 1, stage, frac });
    await clip.getByText(`${label}…`).waitFor();
    const shown = await clip.locator('.progress-fill').evaluate((el) => parseFloat(el.style.width));
    assert.ok(Math.abs(shown - width) < 1e-9, `${stage}: ${shown}% shown, ${width}% expected`);
  }
  assert.deepEqual((await calls(page, 'dbg_log')).map((args) => args.msg), [
    'progress separate 50',
    'progress transcribe 170',
    'progress translate 0',
    'progress voice 50',
    'progress mix 25',
  ]);
  await emit(page, 'job:progress', { id: 99, stage: 'mix', frac: 0.5 });

  await emit(page, 'job:result', { id: 1, ok: true, cancelled: false, result: RESULT, error: null });
  await clip.locator('video').waitFor();
  assert.equal((await calls(page, 'dbg_log')).at(-1).msg, 'result ok=true');
  assert.equal(
    await textOf(clip.locator('.muted-line')),
    '1:05 of video · 1,234 words · 3.5 MB out · dubbed in 60:00. 1 line kept in the original language. 3 lines may run slightly long.',
  );
  assert.equal(await textOf(clip.locator('.preview-switch .active')), 'Dubbed');
  assert.ok((await clip.locator('video').getAttribute('src')).endsWith(encodeURIComponent(RESULT.outPath)));

  // The second job keeps working while the first is done: the main view's picture.
  const talk = card(page, 'talk.mov');
  await emit(page, 'job:progress', { id: 2, stage: 'voice', frac: 0.5 });
  await talk.getByText('Creating the new voice track…').waitFor();
  await page.waitForTimeout(300);
  await checkScreenshot(page, 'main_view', [0xb0, 0x7a, 0x2e]);

  // Theme colours as the page computes them.
  const style = (selector, property) =>
    page.locator(selector).first().evaluate((el, prop) => getComputedStyle(el).getPropertyValue(prop).trim(), property);
  for (const [name, value] of [
    ['--bg', '#191512'],
    ['--panel', '#221c16'],
    ['--border', '#37302a'],
    ['--text', '#efe9e2'],
    ['--muted', '#a3958b'],
    ['--accent', '#b07a2e'],
    ['--accent-bright', '#e3a94f'],
    ['--error', '#d9705f'],
  ]) {
    assert.equal(await style(':root', name), value, name);
  }
  for (const [selector, property, value] of [
    ['body', 'background-color', 'rgb(25, 21, 18)'],
    ['body', 'color', 'rgb(239, 233, 226)'],
    ['body', 'overflow', 'hidden'],
    ['.header', 'background-color', 'rgb(34, 28, 22)'],
    ['.dot', 'background-color', 'rgb(227, 169, 79)'],
    ['.job-card', 'border-top-color', 'rgb(55, 48, 42)'],
    ['.job-card', 'border-radius', '10px'],
    ['.job-card .primary', 'background-color', 'rgb(176, 122, 46)'],
    ['.job-card .primary', 'color', 'rgb(255, 255, 255)'],
    ['.job-card .ghost', 'color', 'rgb(163, 149, 139)'],
    ['.preview-switch .active', 'background-color', 'rgb(176, 122, 46)'],
    ['.preview video', 'background-color', 'rgb(0, 0, 0)'],
    ['.progress', 'height', '8px'],
    ['.progress-fill', 'background-image', 'linear-gradient(to right, rgb(176, 122, 46), rgb(227, 169, 79))'],
    ['.main', 'overflow-y', 'auto'],
    ['.drop-hint', 'color', 'rgb(163, 149, 139)'],
  ]) {
    assert.equal(await style(selector, property), value, `${selector} ${property}`);
  }

  // Preview switch: the original plays without counting as a preview.
  await clip.getByRole('button', { name: 'Original', exact: true }).click();
  assert.ok((await clip.locator('video').getAttribute('src')).endsWith(encodeURIComponent('/videos/clip.mp4')));
  await clip.locator('video').evaluate((video) => video.play());
  await settle(page);
  assert.equal((await calls(page, 'preview_played')).length, 0);
  await clip.getByRole('button', { name: 'Dubbed', exact: true }).click();
  await clip.locator('video').evaluate((video) => video.play());
  await waitForCall(page, 'preview_played');

  // Saving: nothing chosen does nothing; a choice exports; a failure is a toast.
  await clip.getByRole('button', { name: 'Save…' }).click();
  await page.waitForFunction(() => window.testHost.saved.length === 1);
  await settle(page);
  assert.equal((await calls(page, 'export_file')).length, 0);
  assert.equal(await page.locator('.toast').count(), 0);
  await page.evaluate(() => window.testHost.dialogs.save.push('/home/me/clip es.mp4', '/home/me/clip.es.srt'));
  await clip.getByRole('button', { name: 'Save…' }).click();
  await page.locator('.toast', { hasText: 'Saved.' }).waitFor();
  await clip.getByRole('button', { name: 'Subtitles (es)' }).click();
  await waitForCall(page, 'export_file', 2);
  assert.deepEqual(await calls(page, 'export_file'), [
    { src: RESULT.outPath, dest: '/home/me/clip es.mp4', video: true },
    { src: RESULT.srtTranslated[0], dest: '/home/me/clip.es.srt', video: false },
  ]);
  assert.deepEqual((await page.evaluate(() => window.testHost.saved)).map((o) => o.defaultPath), [
    'clip_dubbed_es.mp4',
    'clip_dubbed_es.mp4',
    'clip.es.srt',
  ]);
  await answer(page, 'export_file', { error: 'could not write /ro/x.srt: Read-only file system (os error 30)' });
  await page.evaluate(() => window.testHost.dialogs.save.push('/ro/x.srt'));
  await clip.getByRole('button', { name: 'Subtitles (original)' }).click();
  await page.locator('.toast', { hasText: 'could not write /ro/x.srt: Read-only file system (os error 30)' }).waitFor();
  assert.deepEqual((await calls(page, 'export_file')).at(-1), { src: RESULT.srtOriginal[0], dest: '/ro/x.srt', video: false });

  // The translated subtitles follow the language chosen now.
  await page.locator('.header select').selectOption('fr');
  await clip.getByRole('button', { name: 'Subtitles (fr)' }).waitFor();
  await finish(opened);
});

test('failed, cancelled and unknown job results', async () => {
  const opened = await ready({ tovu_files: { result: [{ id: 7, path: '/v/one.mp4' }, { id: 8, path: '/v/two.mp4' }] } });
  const { page } = opened;
  await page.evaluate(() => window.testHost.drag('drop', ['/v/one.mp4', '/v/two.mp4']));
  await page.locator('.job-card').nth(1).waitFor();

  await card(page, 'one.mp4').getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await waitForCall(page, 'cancel_job'), [{ id: 7 }]);
  await emit(page, 'job:result', { id: 7, ok: false, cancelled: true, result: null, error: null });
  await card(page, 'one.mp4').getByText('Cancelled.').waitFor();
  assert.equal(await card(page, 'one.mp4').getByRole('button').count(), 0);

  await emit(page, 'job:start', { id: 8 });
  await emit(page, 'job:result', { id: 8, ok: false, cancelled: false, result: null, error: 'voice \'x\' is not installed for this language' });
  const error = card(page, 'two.mp4').locator('.error-line');
  await error.waitFor();
  assert.equal(await textOf(error), "voice 'x' is not installed for this language");
  assert.equal(await error.evaluate((el) => getComputedStyle(el).color), 'rgb(217, 112, 95)');
  assert.deepEqual((await calls(page, 'dbg_log')).map((args) => args.msg), ['result ok=false', 'result ok=false']);

  const before = await page.locator('.main').innerHTML();
  await emit(page, 'job:result', { id: 9, ok: false, cancelled: true, result: null, error: null });
  await emit(page, 'job:start', { id: 10 });
  await settle(page);
  assert.equal(await page.locator('.main').innerHTML(), before);

  // A rejected submission is a toast and adds no card.
  await answer(page, 'tovu_files', { error: 'unsupported file type: .txt' });
  await page.evaluate(() => window.testHost.drag('drop', ['/v/notes.txt']));
  await page.locator('.toast', { hasText: 'unsupported file type: .txt' }).waitFor();
  assert.equal(await page.locator('.job-card').count(), 2);
  await finish(opened);
});

test('outside text is shown as text and runs nothing', async () => {
  const name = '<img src=x onerror="window.__pwned=1">.mp4';
  const path = `/videos/${name}`;
  const markup = '<img src=y onerror="window.__pwned=2"><b>bold</b>';
  const opened = await ready({
    tovu_files: { result: [{ id: 1, path }, { id: 2, path: '/videos/b.mp4' }] },
    check_updates: { result: { latest: '<i>9</i>', url: null, notes: markup, updateAvailable: true, updateRequired: false } },
  });
  const { page } = opened;
  await page.evaluate((p) => window.testHost.drag('drop', [p]), path);
  await page.locator('.job-card').nth(1).waitFor();
  await emit(page, 'job:result', { id: 2, ok: false, cancelled: false, result: null, error: markup });
  await emit(page, 'job:result', { id: 1, ok: true, cancelled: false, result: { ...RESULT, outPath: `/out/${name}` }, error: null });
  await answer(page, 'missing_models', { result: [file('a', 1)] });
  await page.evaluate(() => window.testHost.drag('drop', ['/v/c.mp4']));
  await page.locator('.download-card').getByRole('button', { name: 'Download and start' }).click();
  await emit(page, 'model:error', { message: markup });
  await answer(page, 'export_file', { error: markup });
  await page.evaluate(() => window.testHost.dialogs.save.push('/x'));
  await page.getByRole('button', { name: 'Save…' }).click();
  await page.locator('.toast').waitFor();
  await settle(page);

  assert.equal(await page.locator('.job-name').last().innerText(), name);
  assert.equal(await page.locator('.job-name').last().getAttribute('title'), path);
  assert.equal(await textOf(page.locator('.job-card .error-line')), '<img src=y onerror="window.__pwned=2"><b>bold</b>');
  assert.equal(await textOf(page.locator('.download-card .error-line')), markup);
  assert.equal(await textOf(page.locator('.toast')), markup);
  assert.equal(await textOf(page.locator('.update-text')), `Version <i>9</i> is available: ${markup}.`);
  assert.equal(await page.locator('img, b, i').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await finish(opened);
});

test('a save button whose file or suggested name is missing does nothing', async () => {
  const opened = await ready({ tovu_files: { result: [{ id: 1, path: '/videos/clip.mp4' }] } });
  const { page } = opened;
  await page.evaluate(() => window.testHost.drag('drop', ['/videos/clip.mp4']));
  await page.locator('.job-card').waitFor();
  // A name without its file, a file without its name, a file whose name is null.
  const result = {
    ...RESULT,
    srtTranslated: [null, 'clip.es.srt'],
    srtOriginal: [RESULT.srtOriginal[0], ''],
    suggestedName: null,
  };
  await emit(page, 'job:result', { id: 1, ok: true, cancelled: false, result, error: null });
  await page.locator('.job-card video').waitFor();
  for (const name of ['Subtitles (es)', 'Subtitles (original)', 'Save…']) {
    await page.evaluate(() => window.testHost.dialogs.save.push('/home/me/x'));
    await page.getByRole('button', { name }).click();
  }
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.testHost.saved), []);
  assert.equal((await calls(page, 'export_file')).length, 0);
  assert.equal(await page.locator('.toast').count(), 0);
  await finish(opened);
});

test('a path that is not UTF-8 goes back as it came, shown with its odd bytes replaced', async () => {
  // How the host hands over /v/café.mp4 whose é is the single byte E9.
  const path = 'file:///v/caf%E9.mp4';
  const outPath = 'file:///out/job-1/caf%E9_dubbed_es.mp4';
  const opened = await ready({ tovu_files: { result: [{ id: 1, path }] } });
  const { page } = opened;
  await page.evaluate((p) => window.testHost.drag('drop', [p]), path);
  await page.locator('.job-card').waitFor();
  assert.deepEqual(await calls(page, 'tovu_files'), [{ paths: [path], to: 'es' }]);
  const name = page.locator('.job-name');
  assert.equal(await name.innerText(), 'caf\uFFFD.mp4');
  assert.equal(await name.getAttribute('title'), '/v/caf\uFFFD.mp4');

  const result = { ...RESULT, outPath, suggestedName: 'caf\uFFFD_dubbed_es.mp4' };
  await emit(page, 'job:result', { id: 1, ok: true, cancelled: false, result, error: null });
  const video = page.locator('.job-card video');
  await video.waitFor();
  assert.ok((await video.getAttribute('src')).endsWith(encodeURIComponent(outPath)));
  await page.getByRole('button', { name: 'Original', exact: true }).click();
  await page.waitForFunction((p) => document.querySelector('.job-card video').src.endsWith(p), encodeURIComponent(path));

  const dest = 'file:///home/me/d%FF/caf%E9_dubbed_es.mp4';
  await page.evaluate((d) => window.testHost.dialogs.save.push(d), dest);
  await page.getByRole('button', { name: 'Save…' }).click();
  assert.deepEqual(await waitForCall(page, 'export_file'), [{ src: outPath, dest, video: true }]);
  assert.deepEqual((await page.evaluate(() => window.testHost.saved)).map((o) => o.defaultPath), [
    'caf\uFFFD_dubbed_es.mp4',
  ]);
  await finish(opened);
});

test('paths are shown as they read', async () => {
  const rows = [
    ['file:///v/%C3%A9t%C3%A9%20%25.mp4', 'été %.mp4', '/v/été %.mp4'],
    ['file:///v/a%C3.mp4', 'a\uFFFD.mp4', '/v/a\uFFFD.mp4'],
    ['/v/file:///x%E9.mp4', 'x%E9.mp4', '/v/file:///x%E9.mp4'],
    ['/v/100%.mp4', '100%.mp4', '/v/100%.mp4'],
  ];
  const paths = rows.map(([path]) => path);
  const opened = await ready({ tovu_files: { result: paths.map((path, i) => ({ id: i + 1, path })) } });
  const { page } = opened;
  await page.evaluate((dropped) => window.testHost.drag('drop', dropped), paths);
  await page.locator('.job-card').nth(rows.length - 1).waitFor();
  const names = page.locator('.job-name');
  assert.deepEqual(await names.allInnerTexts(), rows.map(([, name]) => name).reverse());
  assert.deepEqual(
    await names.evaluateAll((els) => els.map((el) => el.title)),
    rows.map(([, , title]) => title).reverse(),
  );
  await finish(opened);
});
