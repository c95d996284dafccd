import { downloadFraction, gbText, languageName } from '../format.js';
import { ProgressBar } from './progress_bar.jsx';

export function DownloadCard({ state, actions }) {
  const prompt = state.prompt;
  const downloading = prompt.state === 'downloading';
  return (
    <div class="card download-card">
      <div class="card-head">
        <span class="card-title">One-time download needed</span>
        {downloading ? (
          <button type="button" class="ghost" onClick={actions.cancelDownload}>
            Cancel
          </button>
        ) : (
          <button type="button" class="ghost" onClick={actions.dismissPrompt}>
            Not now
          </button>
        )}
      </div>
      {prompt.state === 'prompt' && (
        <>
          <p class="muted-line">
            Dubbing into {languageName(state.languages, state.targetLang) ?? ''} needs about{' '}
            {gbText(prompt.totalMb)} of language files, downloaded once and stored on this
            computer. Files already installed by other Quillmere apps are reused.
          </p>
          <button type="button" class="primary card-action" onClick={actions.startDownload}>
            Download and start
          </button>
        </>
      )}
      {downloading && (
        <>
          <ProgressBar fraction={downloadFraction(prompt)} />
          <p class="muted-line">
            {prompt.file} ({prompt.fileIndex + 1} of {prompt.fileCount})
          </p>
        </>
      )}
      {prompt.state === 'error' && (
        <>
          <p class="error-line">{prompt.error}</p>
          <button type="button" class="primary card-action" onClick={actions.startDownload}>
            Retry
          </button>
        </>
      )}
    </div>
  );
}
