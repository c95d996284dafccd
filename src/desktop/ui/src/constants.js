export const APP_NAME = 'Quillmere Tovu';

// The maker's web site, opened from the header.
export const MAKER_SITE_LABEL = 'quillmere.example';
export const MAKER_SITE_URL = 'https://quillmere.example/';

// Stage keys in order, with the label shown while a job is in that stage.
export const STAGES = [
  ['separate', 'Separating music'],
  ['transcribe', 'Reading speech'],
  ['translate', 'Translating'],
  ['voice', 'Creating the new voice track'],
  ['mix', 'Mixing and saving'],
];

export const OPEN_FILTERS = [
  {
    name: 'Video or audio',
    extensions: ['mp4', 'mkv', 'mov', 'avi', 'webm', 'm4v', 'wav', 'mp3', 'flac', 'm4a'],
  },
];

export const TOAST_MS = 5000;

export const INITIAL_STATE = {
  languages: [],
  voices: [],
  targetLang: 'es',
  voice: 'alba',
  gpu: 'auto',
  analytics: true,
  checkUpdates: true,
  jobs: [],
  prompt: null,
  dragging: false,
  // True until the back-end answers, so nothing is offered before it has.
  onboarded: true,
  onboardedAsked: false,
  wizardOpen: false,
  settingsOpen: false,
  missingMb: null,
  update: null,
  updateDismissed: false,
  mcp: null,
  toast: '',
};
