import { APP_NAME } from '../constants.js';
import { downloadFraction, gbText, languageName } from '../format.js';

export const WIZARD_CONTENT = {
  app: APP_NAME,
  tagline: 'Videos dubbed into another language, on your own computer. Three quick steps and you are set.',
  features: [
    {
      title: 'Dub a video into another language',
      text: 'The speech is transcribed, translated and spoken again in the new language, then mixed back over the original music and sound.',
    },
    {
      title: 'Keeps the timing',
      text: 'Each line lands where the original was said, and subtitles in both languages come with the result.',
    },
    {
      title: 'Nothing uploaded',
      text: 'The whole pipeline runs on this PC. Your videos never leave your computer.',
    },
  ],
  tips: [
    {
      title: 'Drop a video',
      text: 'Pick the language at the top first. The dubbed video, plus two subtitle files, appear as a card with Save buttons.',
    },
    {
      title: 'Try the voices',
      text: 'Settings lists the voices for each language; the natural pick for the language is chosen for you.',
    },
  ],
};

// The one download the wizard offers: every missing file of the target language.
export function wizardItem(state) {
  const { languages, targetLang, missingMb, prompt } = state;
  let size = '';
  if (missingMb === null) size = '…';
  else if (missingMb !== 0) size = gbText(missingMb);
  return {
    id: 'lang',
    title: `Language files for ${languageName(languages, targetLang) ?? targetLang}`,
    blurb:
      'Speech recognition, translation and the voices for this language. Files other Quillmere apps already installed are reused.',
    size,
    installed: missingMb === 0,
    downloading: prompt?.state === 'downloading',
    progress: prompt ? downloadFraction(prompt) : null,
    optional: false,
    note: null,
  };
}
