import { displayPath, jobFraction, resultSummary, stageLabel } from '../format.js';
import { ProgressBar } from './progress_bar.jsx';

function CardActions({ card, targetLang, actions }) {
  if (card.state === 'queued' || card.state === 'working') {
    return (
      <button type="button" class="ghost" onClick={() => actions.cancelJob(card.id)}>
        Cancel
      </button>
    );
  }
  if (card.state !== 'done') return null;
  const [srtTranslated, translatedName] = card.srtTranslated ?? [];
  const [srtOriginal, originalName] = card.srtOriginal ?? [];
  return (
    <div class="card-actions">
      <button type="button" class="ghost" onClick={() => actions.saveCopy(srtTranslated, translatedName)}>
        Subtitles ({targetLang})
      </button>
      <button type="button" class="ghost" onClick={() => actions.saveCopy(srtOriginal, originalName)}>
        Subtitles (original)
      </button>
      <button
        type="button"
        class="primary"
        onClick={() => actions.saveCopy(card.outPath, card.suggestedName, true)}
      >
        Save…
      </button>
    </div>
  );
}

function Preview({ card, host, actions }) {
  const dubbed = card.preview === 'dubbed';
  const choice = (value, label) => (
    <button
      type="button"
      class={card.preview === value ? 'active' : ''}
      onClick={() => actions.setPreview(card.id, value)}
    >
      {label}
    </button>
  );
  return (
    <div class="preview">
      <div class="preview-switch">
        {choice('original', 'Original')}
        {choice('dubbed', 'Dubbed')}
      </div>
      <video
        key={card.preview}
        controls
        src={host.assetUrl(dubbed ? card.outPath : card.path)}
        onPlay={dubbed ? actions.previewPlayed : undefined}
      />
    </div>
  );
}

export function JobCard({ card, targetLang, host, actions }) {
  return (
    <div class="card job-card">
      <div class="card-head">
        <span class="job-name" title={displayPath(card.path)}>
          {card.name}
        </span>
        <CardActions card={card} targetLang={targetLang} actions={actions} />
      </div>
      {card.state === 'queued' && <p class="muted-line">Waiting…</p>}
      {card.state === 'working' && (
        <>
          <ProgressBar fraction={jobFraction(card)} />
          <p class="muted-line">{stageLabel(card.stage)}…</p>
        </>
      )}
      {card.state === 'done' && (
        <>
          <Preview card={card} host={host} actions={actions} />
          <p class="muted-line">{resultSummary(card)}</p>
        </>
      )}
      {card.state === 'error' && <p class="error-line">{card.error}</p>}
      {card.state === 'cancelled' && <p class="muted-line">Cancelled.</p>}
    </div>
  );
}
