import { STAGES } from './constants.js';

export function formatMinutes(seconds) {
  const total = Math.round(seconds);
  const minutes = Math.floor(total / 60);
  const rest = total % 60;
  return `${minutes}:${String(rest).padStart(2, '0')}`;
}

// Every stage owns one fifth of the bar; its own fraction fills that fifth.
export function jobFraction(card) {
  const index = Math.max(
    0,
    STAGES.findIndex(([key]) => key === card.stage),
  );
  return (index + Math.min(card.frac || 0, 1)) / STAGES.length;
}

export function stageLabel(stage) {
  const found = STAGES.find(([key]) => key === stage);
  return found ? found[1] : STAGES[0][1];
}

// Each file gets an equal share of the bar whatever its size.
export function downloadFraction(prompt) {
  return (prompt.fileIndex + prompt.frac) / Math.max(prompt.fileCount, 1);
}

export function gbText(mb) {
  return `${(mb / 1024).toFixed(1)} GB`;
}

export function sumMb(files) {
  return files.reduce((sum, file) => sum + file.mb, 0);
}

export function languageName(languages, code) {
  const found = languages.find(([c]) => c === code);
  return found ? found[1] : null;
}

// Windows separates folders with either slash; elsewhere a backslash is an
// ordinary character of a file name.
const PATH_SEPARATORS = /^Win/.test(navigator.platform) ? /[/\\]/ : /\//;

export function lastPathComponent(path) {
  const parts = path.split(PATH_SEPARATORS);
  return parts[parts.length - 1];
}

// A path as the host hands it over, made readable. A path whose bytes are not
// UTF-8 comes as a file URI so that handing it back reaches the same file;
// shown, each byte that is not UTF-8 becomes U+FFFD.
export function displayPath(path) {
  if (!path.startsWith('file:///')) return path;
  const bytes = [];
  const text = path.slice('file://'.length);
  for (let i = 0; i < text.length; ++i) {
    const hex = text[i] === '%' ? text.slice(i + 1, i + 3) : '';
    if (/^[0-9a-fA-F]{2}$/.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(...new TextEncoder().encode(text[i]));
    }
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

export function percentText(progress) {
  return progress == null ? '…' : `${Math.round(progress * 100)}%`;
}

function lines(count, text) {
  return `${count} line${count === 1 ? '' : 's'} ${text}`;
}

export function resultSummary(card) {
  const parts = [];
  if (card.videoSeconds) parts.push(`${formatMinutes(card.videoSeconds)} of video`);
  if (card.words) parts.push(`· ${card.words.toLocaleString()} words`);
  if (card.outBytes) parts.push(`· ${(card.outBytes / 1000000).toFixed(1)} MB out`);
  parts.push(` · dubbed in ${formatMinutes(card.elapsedMs / 1000)}. `);
  if (card.keptOriginal?.length) {
    parts.push(lines(card.keptOriginal.length, 'kept in the original language.'));
  }
  if (card.overflows?.length) parts.push(lines(card.overflows.length, 'may run slightly long.'));
  return parts.join(' ');
}
