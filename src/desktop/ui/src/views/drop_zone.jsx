import { languageName } from '../format.js';

export function DropZone({ state, actions }) {
  const name = languageName(state.languages, state.targetLang) ?? 'the new language';
  return (
    <button
      type="button"
      class={state.dragging ? 'drop-zone dragging' : 'drop-zone'}
      onClick={actions.chooseFiles}
    >
      <strong>Drop a video here</strong>
      <span class="drop-hint">
        or click to choose a file. The voice track is replaced with {name}; music and video stay
        untouched. Everything runs on this computer.
      </span>
    </button>
  );
}
