// The console server as an assistant sees it: started over stdio by the MCP
// SDK's own client, its tool listed, and called with bad and good arguments.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { createRequire } = require('node:module');

const sdk = createRequire(path.join(process.env.TOVU_RUNTIMES_DIR, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

const program = process.env.TOVU_MCP_PROGRAM;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tovu-mcp-client-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const LANGUAGE_FILES =
  'not all language files are installed. Open the Quillmere Tovu app once, pick the language, ' +
  'and let it download, then retry.';

function writeFile(p, content = 'x') {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
  return p;
}

// Starts the server with only these variables besides the SDK's few defaults,
// and with empty per-user folders, so nothing installed on the machine is found.
async function withServer(env, body) {
  const home = fs.mkdtempSync(path.join(scratch, 'home-'));
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  const transport = new StdioClientTransport({
    command: program,
    env: { LOCALAPPDATA: path.join(home, 'local'), XDG_RUNTIME_DIR: path.join(home, 'run'), ...env },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => (stderr += chunk));
  const client = new Client({ name: 'tovu-test', version: '1.0.0' });
  await client.connect(transport);
  try {
    return await body(client, { run: path.join(home, 'run'), stderr: () => stderr });
  } finally {
    await client.close();
  }
}

async function dub(client, args) {
  const r = await client.callTool({ name: 'tovu_video', arguments: args }, undefined, {
    timeout: 600000,
  });
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  return { isError: r.isError, text: r.content[0].text };
}

test('lists the one tool with its exact schema', async () => {
  await withServer({}, async (client) => {
    assert.deepEqual(client.getServerVersion(), { name: 'quillmere-tovu', version: '0.1.0' });
    assert.match(client.getInstructions(), /^Quillmere Tovu replaces the spoken voice track/);
    assert.deepEqual(await client.listTools(), {
      tools: [
        {
          name: 'tovu_video',
          description:
            'Dub an English-language video (or audio file) into another language: the speech is ' +
            'transcribed, translated, and re-spoken in a natural voice, mixed over the original ' +
            'background sound. Also writes original and translated subtitles (.srt) next to the ' +
            'output. Runs fully offline. Returns the output paths.',
          inputSchema: {
            type: 'object',
            properties: {
              output_path: {
                type: 'string',
                description:
                  'Where to write the dubbed video. Default: next to the input as ' +
                  'name_dubbed_<lang>.<ext>.',
              },
              path: { type: 'string', description: 'Absolute path of the video or audio file.' },
              to: {
                type: 'string',
                description:
                  'Target language tag, one of: es, fr, de, it, pt. Use the tag, not the name.',
              },
              voice: {
                type: 'string',
                description:
                  'Voice name: "alba" (default) or the language\'s native voice ("lola" es, ' +
                  '"juergen" de, "estelle" fr, "giovanni" it, "rafael" pt).',
              },
            },
            required: ['path', 'to'],
          },
        },
      ],
    });
    assert.deepEqual(await client.ping(), {});
  });
});

test('each bad argument gets its own text as an error result', async () => {
  const input = writeFile(path.join(scratch, 'in', 'talk.mp4'));
  const folder = path.join(scratch, 'in');
  const missing = path.join(scratch, 'in', 'missing.mp4');
  const res = path.join(scratch, 'res');
  const present = {
    TOVU_PARAKEET_DLL: writeFile(path.join(res, 'libparakeet.so')),
    TOVU_LLM_DIR: path.dirname(writeFile(path.join(res, 'llm', 'libllama.so'))),
    TOVU_PARAKEET_MODEL: writeFile(path.join(res, 'asr.gguf')),
    TOVU_LLM_MODEL: writeFile(path.join(res, 'llm.gguf')),
    TOVU_STEMS_MODEL: writeFile(path.join(res, 'stems.onnx')),
    TOVU_TTS_ROOT: path.dirname(path.dirname(writeFile(path.join(res, 'tts', 'spanish', 'config.yaml'), ''))),
  };
  writeFile(path.join(res, 'tts', 'spanish', 'voice_alba.safetensors'));
  const without = (name) => Object.fromEntries(Object.entries(present).filter(([k]) => k !== name));
  const frenchOnly = path.dirname(path.dirname(writeFile(path.join(res, 'tts-fr', 'french', 'config.yaml'), '')));
  const es = { path: input, to: 'es' };

  const rows = [
    { env: {}, args: {}, text: 'missing required argument: path' },
    { env: {}, args: { path: 5, to: 'es' }, text: 'missing required argument: path' },
    { env: {}, args: { path: folder, to: 'es' }, text: `file not found: ${folder}` },
    { env: {}, args: { path: missing }, text: `file not found: ${missing}` },
    { env: {}, args: { path: input }, text: 'missing required argument: to' },
    { env: {}, args: { path: input, to: 5 }, text: 'missing required argument: to' },
    { env: {}, args: { path: input, to: 'ES' },
      text: 'unknown language tag: ES. Use one of: es, fr, de, it, pt' },
    { env: {}, args: { path: input, to: 'Spanish' },
      text: 'unknown language tag: Spanish. Use one of: es, fr, de, it, pt' },
    { env: {}, args: es,
      text: 'speech engine files are missing. Reinstalling Quillmere Tovu fixes this.' },
    { env: without('TOVU_LLM_DIR'), args: es,
      text: 'translation engine files are missing. Reinstalling Quillmere Tovu fixes this.' },
    { env: without('TOVU_PARAKEET_MODEL'), args: es, text: LANGUAGE_FILES },
    { env: without('TOVU_LLM_MODEL'), args: es, text: LANGUAGE_FILES },
    { env: without('TOVU_STEMS_MODEL'), args: es, text: LANGUAGE_FILES },
    { env: without('TOVU_TTS_ROOT'), args: es, text: LANGUAGE_FILES },
    { env: { ...present, TOVU_TTS_ROOT: frenchOnly }, args: es, text: LANGUAGE_FILES },
    { env: present, args: { ...es, voice: 'nobody' },
      text: "voice 'nobody' is not installed for this language" },
    { env: present, args: { ...es, voice: '' }, text: "voice '' is not installed for this language" },
    { env: { ...present, TOVU_FFMPEG: '/nowhere/ffmpeg' }, args: es,
      text: 'spawning /nowhere/ffmpeg: No such file or directory (os error 2)' },
  ];
  for (const row of rows) {
    await withServer(row.env, async (client) => {
      assert.deepEqual(await dub(client, row.args), { isError: true, text: row.text },
        JSON.stringify(row.args));
    });
  }
});

test('a good request dubs with the real engines, resuming a failed run from its work folder', async () => {
  const dir = path.join(scratch, 'clip');
  fs.mkdirSync(dir, { recursive: true });
  const ffmpeg = (...args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args]);
  // Two sentences a second apart: two lines, each spoken and timed on its own.
  const sentences = ['Hello there.', 'Thank you very much.'];
  sentences.forEach((text, i) =>
    execFileSync('flite', ['-voice', 'slt', '-t', text, '-o', path.join(dir, `raw${i}.wav`)]));
  ffmpeg('-i', path.join(dir, 'raw0.wav'), '-i', path.join(dir, 'raw1.wav'), '-filter_complex',
    '[0:a]apad=pad_dur=1[a];[a][1:a]concat=n=2:v=0:a=1,adelay=700|700,apad=pad_dur=0.8',
    path.join(dir, 'speech.wav'));
  const input = path.join(dir, 'clip.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-i', path.join(dir, 'speech.wav'),
    '-shortest', '-c:v', 'libx264', '-c:a', 'aac', input);
  const tts = path.join(dir, 'tts');
  execFileSync(process.env.TOVU_MAKE_TEST_MODEL, [path.join(tts, 'spanish'), '--size', 'tiny']);
  // A voice that is installed but unreadable fails the run only at synthesis,
  // after every earlier stage has left its files.
  const broken = writeFile(path.join(tts, 'spanish', 'voice_broken.safetensors'));
  const llmModel = path.join(dir, 'answer.gguf');
  execFileSync(process.env.TOVU_WRITE_ANSWER_MODEL, [llmModel, ' Hola']);
  const env = {
    TOVU_PARAKEET_DLL: process.env.TOVU_PARAKEET_LIB,
    TOVU_PARAKEET_MODEL: process.env.TOVU_SPEECH_MODEL_DIR,
    TOVU_STEMS_MODEL: process.env.TOVU_STEMS_TEST_MODEL,
    TOVU_LLM_DIR: process.env.TOVU_LLAMA_DIR,
    TOVU_LLM_MODEL: llmModel,
    TOVU_TTS_ROOT: tts,
    LLM_RS_THREADS: '1',
  };
  const lines = (...names) => names.map((l) => `[tovu-mcp] ${l}\n`).join('');

  await withServer(env, async (client, server) => {
    const first = await dub(client, { path: input, to: 'es', voice: 'broken' });
    assert.equal(first.isError, true);
    assert.ok(first.text.startsWith(`reading voice state ${broken}: `), first.text);
    const progress = server.stderr().split('\n').filter((l) => l.startsWith('[tovu-mcp]'));
    assert.deepEqual(progress.slice(0, 8).concat(progress.slice(-3)), [
      'Demux 0%', 'Demux 100%', 'Separate 0%', 'Separate 0%', 'Separate 100%', 'Separate 100%',
      'Transcribe 0%', 'Transcribe 100%', 'Translate 100%', 'Translate 100%', 'Synthesize 0%',
    ].map((l) => `[tovu-mcp] ${l}`));

    // The failed run kept its work folder; the same input with a good voice
    // resumes there and speaks every line with the speech driver.
    const [work] = fs.readdirSync(server.run);
    assert.match(work, /^quillmere-tovu-mcp-clip-es-[0-9a-f]{12}$/);
    const slots = JSON.parse(
      fs.readFileSync(path.join(server.run, work, 'translations_es.json'), 'utf8'));
    assert.equal(slots.length, 2);
    assert.ok(slots.includes('Hola'));
    const kept = slots.filter((s) => s === null).length;

    const before = server.stderr().length;
    const second = await dub(client, { path: input, to: 'es' });
    assert.deepEqual(second, {
      isError: false,
      text: `Dubbed ${slots.length} lines of speech into Spanish. Wrote:\n` +
        `${path.join(dir, 'clip_dubbed_es.mp4')}\n` +
        `Subtitles: ${path.join(dir, 'clip.es.srt')} and ${path.join(dir, 'clip.original.srt')}` +
        (kept ? `\nNote: ${kept} line(s) were kept in the original language because a reliable ` +
          'translation could not be produced.' : '') +
        // The random-weight voice never ends a clip early: each runs to its
        // length limit, longer than these short lines.
        `\nNote: ${slots.length} line(s) are spoken fast and may run slightly long.`,
    });
    const clips = slots.map((_, k) => `Synthesize ${Math.round(((k + 1) / slots.length) * 100)}%`);
    assert.equal(server.stderr().slice(before), lines(
      'Demux 0%', 'Demux 100%', 'Separate 100%', 'Transcribe 100%', 'Translate 100%',
      'Synthesize 0%', ...clips, 'Synthesize 100%', 'Mix 0%', 'Mix 100%', 'Remux 0%',
      'Remux 100%'));
    const streams = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name',
      '-of', 'csv=p=0', path.join(dir, 'clip_dubbed_es.mp4')], { encoding: 'utf8' });
    assert.deepEqual(streams.trim().split('\n').sort(), ['aac', 'h264']);
    assert.match(fs.readFileSync(path.join(dir, 'clip.original.srt'), 'utf8'), /^1\n00:00:0\d,\d{3} --> /);
    assert.match(fs.readFileSync(path.join(dir, 'clip.es.srt'), 'utf8'), /\nHola\n/);
    assert.deepEqual(fs.readdirSync(server.run), []);
  });
});
