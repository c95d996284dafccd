function Check({ checked, onChange, label, note }) {
  return (
    <div class="st-check">
      <label>
        <input type="checkbox" checked={checked} onChange={(event) => onChange(event.currentTarget.checked)} />
        {label}
      </label>
      <p class="st-note">{note}</p>
    </div>
  );
}

function AssistantSection({ mcp, actions }) {
  let body = null;
  if (mcp.claudeInstalled && mcp.claudeConfigured) {
    body = (
      <p class="st-line">
        Set up in Claude Desktop.{' '}
        <button type="button" class="link" onClick={actions.removeFromClaude}>
          Remove
        </button>
      </p>
    );
  } else if (mcp.claudeInstalled) {
    body = (
      <button type="button" class="ghost" onClick={actions.addToClaude}>
        Add to Claude Desktop
      </button>
    );
  } else if (mcp.snippet) {
    body = (
      <>
        <p class="st-line">For other assistants, add this to their tool settings:</p>
        <textarea class="st-snippet" readOnly rows={4} value={mcp.snippet} />
      </>
    );
  }
  return (
    <section class="st-assistant">
      <h3>Use with AI assistants</h3>
      <p class="st-note">
        Tovu can work as a tool inside AI assistants: ask the assistant to dub a video and it happens on
        this computer.
      </p>
      {body}
    </section>
  );
}

export function SettingsPanel({ state, actions, inert }) {
  const change = (key) => (value) => actions.changeSetting({ [key]: value });
  return (
    <div
      class="st-backdrop"
      inert={inert}
      onClick={(event) => event.target === event.currentTarget && actions.closeSettings()}
    >
      <div class="st-box" role="dialog" aria-modal="true" aria-label="Settings" tabIndex={-1}>
        <h2>Settings</h2>
        <label class="st-row">
          <span>Voice</span>
          <select value={state.voice} onChange={(event) => change('voice')(event.currentTarget.value)}>
            {state.voices.map((voice) => (
              <option key={voice} value={voice}>
                {voice}
              </option>
            ))}
          </select>
        </label>
        <label class="st-row">
          <span>Graphics card for translation</span>
          <select value={state.gpu} onChange={(event) => change('gpu')(event.currentTarget.value)}>
            <option value="auto">Use when available</option>
            <option value="off">Off (processor only)</option>
          </select>
        </label>
        <p class="st-note">
          Voice cloning from the video's own speaker is coming; for now the dub uses the voice picked above.
        </p>
        <button type="button" class="plain" onClick={actions.replayWizard}>
          Replay the setup wizard
        </button>
        <Check
          checked={state.checkUpdates}
          onChange={change('checkUpdates')}
          label="Automatically check for updates"
          note="Looks for a newer version when the app starts and shows a notice. Nothing installs on its own."
        />
        <Check
          checked={state.analytics}
          onChange={change('analytics')}
          label="Share anonymous usage statistics"
          note="Helps us see which features matter. Counts and timings only, never your videos or any content. Turning this off sends one last anonymous note that it was turned off, and nothing after that."
        />
        {state.mcp?.exe && <AssistantSection mcp={state.mcp} actions={actions} />}
        <button type="button" class="primary" onClick={actions.closeSettings}>
          Close
        </button>
      </div>
    </div>
  );
}
