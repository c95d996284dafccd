import { useEffect, useMemo } from 'preact/hooks';
import { createActions } from '../actions.js';
import { INITIAL_STATE } from '../constants.js';
import { createStore, useStore } from '../store.js';
import { DownloadCard } from './download_card.jsx';
import { DropZone } from './drop_zone.jsx';
import { Header } from './header.jsx';
import { JobCard } from './job_card.jsx';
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
  return (
    <div class="shell">
      <Header state={state} actions={actions} />
      {update && !update.updateRequired && update.updateAvailable && !state.updateDismissed && (
        <UpdateBar update={update} actions={actions} />
      )}
      <main class="main">
        <DropZone state={state} actions={actions} />
        {state.prompt && <DownloadCard state={state} actions={actions} />}
        {state.jobs.map((card) => (
          <JobCard key={card.id} card={card} targetLang={state.targetLang} host={host} actions={actions} />
        ))}
      </main>
      {state.toast && <div class="toast">{state.toast}</div>}
      {update?.updateRequired && <UpdateOverlay update={update} actions={actions} />}
      {state.settingsOpen && <SettingsPanel state={state} actions={actions} />}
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
