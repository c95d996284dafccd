// Drives the console server as an assistant does: starts it over stdio with the
// MCP SDK's client, asks it to dub one file, echoes its progress lines as they
// come and ends with the tool's result text.
//   node demo_client.cjs <runtimes folder> <server program> <input file> <language tag>
// The server gets this process's environment, so TOVU_* choose its models.
'use strict';

const path = require('node:path');
const { createRequire } = require('node:module');

const [runtimes, program, input, tag] = process.argv.slice(2);
const sdk = createRequire(path.join(runtimes, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

// Dubbing runs at about real time on real models; the SDK's one-minute default
// would give up on any longer file.
const CALL_TIMEOUT_MS = 6 * 60 * 60 * 1000;

async function main() {
  const transport = new StdioClientTransport({ command: program, env: process.env, stderr: 'pipe' });
  let pending = '';
  transport.stderr.on('data', (chunk) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) console.log(line);
  });
  // The reply and the last progress lines travel on different pipes: the
  // server's standard error is read to its end before the result is printed.
  const stderrEnded = new Promise((resolve) => transport.stderr.on('end', resolve));
  const client = new Client({ name: 'tovu-demo', version: '1.0.0' });
  await client.connect(transport);
  let result;
  try {
    result = await client.callTool({ name: 'tovu_video', arguments: { path: input, to: tag } },
      undefined, { timeout: CALL_TIMEOUT_MS });
  } finally {
    await client.close();
  }
  await stderrEnded;
  if (pending) console.log(pending);
  console.log('');
  console.log(result.content.map((c) => c.text).join('\n'));
  return result.isError ? 1 : 0;
}

main().then((code) => process.exit(code), (err) => {
  console.error(`demo: ${err.message}`);
  process.exit(1);
});
