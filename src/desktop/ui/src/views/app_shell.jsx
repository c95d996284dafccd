import { useEffect, useMemo } from 'preact/hooks';
import { createActions } from '../actions.js';
import { INITIAL_STATE } from '../constants.js';
import { createStore, useStore } from '../store.js';
import { DownloadCard } from './download_card.jsx';
import { DropZone } from './drop_zone.jsx';
import { Header } from './header.jsx';
import { JobCard } from './job_card.jsx';
import { useOverlayFocus } from './overlay_focus.js';
import { SettingsPanel } from './settings_panel.jsx';
import { SetupWizard } from './setup_wizard.jsx';
import { UpdateBar, UpdateOverlay } from './update_notice.jsx';
import { wizardItem, WIZARD_CONTENT } from './wizard_content.js';

export function AppShell({ host }) {
  const store = useMemo(() => createStore(INITIAL_STATE), []);
  const actions = useMemo(() => createActions(store, host), [store, host]);
  const state = useStore(store);
  useEffect(() => actions.start(), [actions]);

  const update = state.update;
  // The overlays from the top down: the wizard, the update notice, Settings.
  let top = null;
  if (state.wizardOpen) top = 'wizard';
  else if (update?.updateRequired) top = 'update';
  else if (state.settingsOpen) top = 'settings';
  useOverlayFocus(top, (overlay) => overlay === 'settings' && actions.closeSettings());
  const behind = top !== null;
  return (
    <div class="shell">
      <Header state={state} actions={actions} inert={behind} />
      {update && !update.updateRequired && update.updateAvailable && !state.updateDismissed && (
        <UpdateBar update={update} actions={actions} inert={behind} />
      )}
      <main class="main" inert={behind}>
        <DropZone state={state} actions={actions} />
        {state.prompt && <DownloadCard state={state} actions={actions} />}
        {state.jobs.map((card) => (
          <JobCard key={card.id} card={card} targetLang={state.targetLang} host={host} actions={actions} />
        ))}
      </main>
      {state.toast && <div class="toast">{state.toast}</div>}
      {update?.updateRequired && <UpdateOverlay update={update} actions={actions} inert={top !== 'update'} />}
      {state.settingsOpen && <SettingsPanel state={state} actions={actions} inert={top !== 'settings'} />}
      {state.wizardOpen && (
        <SetupWizard
          {...WIZARD_CONTENT}
          items={[wizardItem(state)]}
          languages={state.languages}
          targetLang={state.targetLang}
          onTargetLang={actions.setTargetLangFromWizard}
          onDownload={actions.openWizardDownload}
          onCancel={actions.cancelDownload}
          onDone={actions.finishOnboarding}
          checkUpdates={state.checkUpdates}
          analytics={state.analytics}
          onCheckUpdates={(checkUpdates) => store.set({ checkUpdates })}
          onAnalytics={(analytics) => store.set({ analytics })}
        />
      )}
    </div>
  );
}
