// Builds the page into the folder given as the only argument: index.html plus one
// script module and one style sheet under assets/ whose names carry a hash of
// their content. The folder is emptied first so no stale asset is embedded.
import { build } from 'esbuild';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(process.argv[2] ?? 'dist');

await rm(outDir, { recursive: true, force: true });
await mkdir(outDir, { recursive: true });

const result = await build({
  absWorkingDir: here,
  entryPoints: ['src/main.jsx'],
  bundle: true,
  format: 'esm',
  target: 'es2020',
  minify: true,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  entryNames: 'assets/index-[hash]',
  outdir: outDir,
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((file) =>
  path.relative(outDir, path.resolve(here, file)),
);
const url = (ext) => {
  const found = outputs.filter((file) => file.endsWith(ext));
  if (found.length !== 1) throw new Error(`expected one ${ext} output, got ${found.join(', ')}`);
  return `/${found[0].split(path.sep).join('/')}`;
};

const template = await readFile(path.join(here, 'src/index.html'), 'utf8');
const html = template.replace('{{script}}', url('.js')).replace('{{style}}', url('.css'));
await writeFile(path.join(outDir, 'index.html'), html);
