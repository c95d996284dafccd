import { APP_NAME, MAKER_SITE_LABEL, MAKER_SITE_URL } from '../constants.js';
import { LanguageSelect } from './language_select.jsx';

export function Header({ state, actions, inert }) {
  return (
    <header class="header" inert={inert}>
      <div class="brand">
        <span class="dot" />
        <span class="title">{APP_NAME}</span>
        <button type="button" class="site-link" onClick={() => actions.openSite(MAKER_SITE_URL)}>
          {MAKER_SITE_LABEL}
        </button>
      </div>
      <div class="header-controls">
        <label class="header-label">
          Dub into{' '}
          <LanguageSelect
            languages={state.languages}
            value={state.targetLang}
            onChange={actions.setTargetLangFromHeader}
          />
        </label>
        <button type="button" class="ghost" title="Settings" onClick={actions.openSettings}>
          ⚙
        </button>
      </div>
    </header>
  );
}
