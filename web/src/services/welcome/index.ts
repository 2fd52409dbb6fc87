// The welcome canvas: its builder, its pictures and the test of an untouched one.
import type { Language } from '../../base/i18n/languages';
import { createCanvas, type Canvas } from '../../base/model/document';
import { buildWelcomeCanvas, welcomeView, type WelcomeAssets } from './build';
import { WELCOME_TEXTS } from './texts';

export { buildWelcomeCanvas, estimateTextHeight, welcomeView, DEFAULT_WELCOME_VIEW, type WelcomeAsset, type WelcomeAssets } from './build';
export { importWelcomeImages, type ImportFile } from './images';
export { canvasSummary, isPristineWelcome, type CanvasSummary } from './pristine';
export { WELCOME_IMAGES, WELCOME_NAMES, WELCOME_TEXTS } from './texts';

/** A new welcome canvas in the language, with the imported pictures, fitted to the window. */
export function newWelcomeCanvas(language: Language, assets: WelcomeAssets, view = welcomeView()): Canvas {
  const canvas = createCanvas(WELCOME_TEXTS[language].name);
  const { items, viewport } = buildWelcomeCanvas(language, { desktop: true, view, assets });
  return { ...canvas, items, viewport };
}

/**
 * The cloud controller's welcome builder over pictures imported beforehand: the canvas gets the
 * id the account profile names.
 */
export function welcomeBuilder(assets: WelcomeAssets, view?: { width: number; height: number }): (canvasId: string, language: Language) => Canvas {
  return (canvasId, language) => ({ ...newWelcomeCanvas(language, assets, view ?? welcomeView()), id: canvasId });
}
