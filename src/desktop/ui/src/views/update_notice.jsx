import { APP_NAME } from '../constants.js';

export function UpdateBar({ update, actions, inert }) {
  return (
    <div class="update-bar" inert={inert}>
      <span class="update-text">
        Version {update.latest} is available{update.notes ? `: ${update.notes}` : ''}.
      </span>
      <button type="button" class="primary" onClick={actions.openUpdateUrl}>
        Download
      </button>
      <button type="button" class="ghost" onClick={actions.dismissUpdate}>
        Later
      </button>
    </div>
  );
}

// Blocks the page: nothing closes it.
export function UpdateOverlay({ update, actions, inert }) {
  return (
    <div class="update-overlay" inert={inert}>
      <div class="update-card" role="dialog" aria-modal="true" aria-label="Update needed" tabIndex={-1}>
        <h2>Update needed</h2>
        <p>
          This version of {APP_NAME} has to be updated before it can keep running
          {update.notes ? ` (${update.notes})` : ''}. The download only takes a moment.
        </p>
        <button type="button" class="primary" onClick={actions.openUpdateUrl}>
          Download the update
        </button>
      </div>
    </div>
  );
}
