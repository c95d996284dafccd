import { useState } from 'preact/hooks';
import { percentText } from '../format.js';
import { LanguageSelect } from './language_select.jsx';

const STEP_NAMES = ['Welcome', 'Downloads', 'Ready'];

function Rows({ rows }) {
  return (
    <div class="wz-rows">
      {rows.map((row) => (
        <div key={row.title} class="wz-row">
          <div class="wz-row-title">{row.title}</div>
          <div class="wz-hint">{row.text}</div>
        </div>
      ))}
    </div>
  );
}

function Choice({ checked, onChange, title, hint }) {
  return (
    <label class="wz-check">
      <input type="checkbox" checked={checked} onChange={(event) => onChange(event.currentTarget.checked)} />
      <span>
        <b>{title}</b>
        <span class="wz-hint">{hint}</span>
      </span>
    </label>
  );
}

function itemState(item) {
  if (item.installed) return 'Installed';
  if (item.downloading) return percentText(item.progress);
  if (item.note) return `${item.size} · ${item.note}`;
  return `${item.size} · click to download`;
}

function ItemCard({ item, anyDownloading, onDownload }) {
  const selected = item.installed || item.downloading;
  return (
    <button
      type="button"
      class={selected ? 'wz-item selected' : 'wz-item'}
      disabled={selected || anyDownloading}
      onClick={() => onDownload(item.id)}
    >
      <span class="wz-item-title">
        {item.title}
        {item.optional && <span class="wz-tag">optional</span>}
      </span>
      <span class="wz-item-blurb">{item.blurb}</span>
      <span class={item.installed ? 'wz-item-state installed' : 'wz-item-state'}>{itemState(item)}</span>
    </button>
  );
}

export function SetupWizard(props) {
  const { app, tagline, features, tips, items, onDownload, onCancel, onDone } = props;
  const [step, setStep] = useState(0);

  const required = items.filter((item) => !item.optional);
  const anyDownloading = items.some((item) => item.downloading);
  const toFetch = required.filter((item) => !item.installed && !item.downloading);
  const allInstalled = required.every((item) => item.installed);
  const downloadingItem = items.find((item) => item.downloading);
  const offerDownload = toFetch.length > 0 && !anyDownloading;

  function next() {
    if (step === 1 && offerDownload) onDownload(toFetch[0].id);
    setStep(step + 1);
  }

  let note = null;
  if (downloadingItem) {
    note = `Downloading ${downloadingItem.title}: ${percentText(downloadingItem.progress)}. It keeps going after you close this.`;
  } else if (!allInstalled && toFetch.length > 0) {
    note = `${toFetch[0].title} is not downloaded yet. ${app} offers it again when you need it, or from Settings.`;
  }

  return (
    <div class="wz-backdrop">
      <div class="wz-box" role="dialog" aria-modal="true" aria-label="Setup" tabIndex={-1}>
        <div class="wz-head">
          <div class="wz-pills">
            {STEP_NAMES.map((name, index) => (
              <span key={name} class={`wz-pill ${index === step ? 'current' : index < step ? 'done' : ''}`}>
                {name}
              </span>
            ))}
          </div>
          <button type="button" class="wz-skip" onClick={onDone}>
            Skip setup
          </button>
        </div>

        {step === 0 && (
          <>
            <h2>Welcome to {app}</h2>
            <p class="wz-hint">{tagline}</p>
            <Rows rows={features} />
            <Choice
              checked={props.checkUpdates}
              onChange={props.onCheckUpdates}
              title="Automatically check for updates"
              hint={`Looks for a newer version when ${app} starts and shows a notice. Nothing installs on its own.`}
            />
            <Choice
              checked={props.analytics}
              onChange={props.onAnalytics}
              title="Send anonymous usage statistics"
              hint="Counts and timings only, never your files or any content. If you turn it off, the app sends one last anonymous note that it was turned off, and nothing after that. You can change both later in Settings."
            />
          </>
        )}

        {step === 1 && (
          <>
            <h2>One-time downloads</h2>
            <p class="wz-hint">
              Everything runs on this PC afterwards. Downloads keep going while you finish setup, and you
              can add or remove them later in Settings.
            </p>
            <label class="wz-language">
              Dub into{' '}
              <LanguageSelect languages={props.languages} value={props.targetLang} onChange={props.onTargetLang} />
            </label>
            <div class={items.length === 1 ? 'wz-items one' : 'wz-items'}>
              {items.map((item) => (
                <ItemCard key={item.id} item={item} anyDownloading={anyDownloading} onDownload={onDownload} />
              ))}
            </div>
            {downloadingItem && (
              <div class="wz-download-row">
                <div class="wz-bar">
                  <div class="wz-bar-fill" style={{ width: `${(downloadingItem.progress ?? 0) * 100}%` }} />
                </div>
                <span class="wz-hint">
                  {downloadingItem.title} {percentText(downloadingItem.progress)}
                </span>
                <button type="button" class="wz-pause" onClick={onCancel}>
                  Pause
                </button>
              </div>
            )}
          </>
        )}

        {step === 2 && (
          <>
            <h2>You are ready</h2>
            <Rows rows={tips} />
            {note && <p class="wz-note">{note}</p>}
          </>
        )}

        <div class="wz-actions">
          {step >= 1 && (
            <button type="button" class="wz-back" onClick={() => setStep(step - 1)}>
              Back
            </button>
          )}
          {step < 2 ? (
            <button type="button" class="wz-main" onClick={next}>
              {step === 1 && offerDownload ? 'Download and continue' : 'Continue'}
            </button>
          ) : (
            <button type="button" class="wz-main" onClick={onDone}>
              Open {app}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
