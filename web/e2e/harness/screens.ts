// Screenshots of the interface's screens in every language, kept in test-results/screens/<language>/,
// and the check that goes with them: no button, tab or menu item's text may overflow its box.
import { randomUUID } from 'node:crypto';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { resultsDir } from './paths';
import { bound } from './time';

export const SCREEN_LANGUAGES = ['zh-CN', 'zh-TW', 'en'] as const;
export type ScreenLanguage = (typeof SCREEN_LANGUAGES)[number];

export const screensDir = join(resultsDir, 'screens');

/** A control whose text does not fit its box. */
export interface Overflow {
  role: string;
  text: string;
  box: { width: number; height: number };
  content: { width: number; height: number };
}

const CONTROLS = 'button, [role="button"], [role="tab"], [role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

/**
 * The visible controls (buttons, tabs, menu items) under `root` whose text runs past their box.
 * A control that shortens its text on purpose (an ellipsis) carries `data-truncates`.
 */
export async function overflowingControls(page: Page, root?: Locator): Promise<Overflow[]> {
  const scope = root ? await root.elementHandle() : null;
  return page.evaluate(
    ({ selector, scopeElement }) => {
      const base: ParentNode = (scopeElement as Element | null) ?? document;
      const found: Overflow[] = [];
      for (const element of base.querySelectorAll<HTMLElement>(selector)) {
        if (element.closest('[data-truncates]')) continue;
        const rect = element.getBoundingClientRect();
        if (rect.width === 0 || rect.height === 0) continue;
        const style = getComputedStyle(element);
        if (style.visibility === 'hidden') continue;
        const text = (element.innerText || '').trim();
        if (text === '') continue;
        // The text's own extent, wherever it is drawn, against the padding box.
        const range = document.createRange();
        range.selectNodeContents(element);
        const textRect = range.getBoundingClientRect();
        const tolerance = 1;
        const outside =
          textRect.left < rect.left - tolerance ||
          textRect.right > rect.right + tolerance ||
          textRect.top < rect.top - tolerance ||
          textRect.bottom > rect.bottom + tolerance;
        const clipped = element.scrollWidth > element.clientWidth + tolerance || element.scrollHeight > element.clientHeight + tolerance;
        if (outside || clipped) {
          found.push({
            role: element.getAttribute('role') ?? element.tagName.toLowerCase(),
            text: text.slice(0, 80),
            box: { width: Math.round(rect.width), height: Math.round(rect.height) },
            content: { width: Math.round(Math.max(textRect.width, element.scrollWidth)), height: Math.round(Math.max(textRect.height, element.scrollHeight)) },
          });
        }
      }
      return found;
    },
    { selector: CONTROLS, scopeElement: scope },
  );
}

/**
 * Where the screen shows Chinese text without the built-in Chinese faces (Noto Sans SC or TC):
 * none of them has loaded, or a shown text's own font list leaves them out (a page's own style
 * overriding the interface's). That text falls back to whatever the system has, on a bare machine
 * empty boxes. Null when every Chinese text can use them.
 */
async function chineseWithoutBuiltInFont(page: Page, root?: Locator): Promise<string | null> {
  const scope = root ? await root.elementHandle() : null;
  return page.evaluate((scopeElement) => {
    const base = (scopeElement as HTMLElement | null) ?? document.body;
    const chinese = /[\u3400-\u9fff]/;
    if (!chinese.test(base.innerText)) return null;
    if (![...document.fonts].some((face) => /^["']?Noto Sans (SC|TC) Variable["']?$/.test(face.family) && face.status === 'loaded')) {
      return 'no built-in Chinese face has loaded (does the page load fonts.css after the theme?)';
    }
    const walker = document.createTreeWalker(base, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!element || !chinese.test(node.textContent ?? '') || element.getClientRects().length === 0) continue;
      const family = getComputedStyle(element).fontFamily;
      if (!/Noto Sans (SC|TC) Variable/.test(family)) {
        return `"${(node.textContent ?? '').trim().slice(0, 40)}" is set in ${family}, without the built-in Chinese faces`;
      }
    }
    return null;
  }, scope);
}

/** Saves the page (or `options.element`) as screens/<language>/<name>.png after checking its controls. */
export async function captureScreen(
  page: Page,
  language: ScreenLanguage,
  name: string,
  options: { element?: Locator; fullPage?: boolean } = {},
): Promise<void> {
  // Fonts first: the check and the picture must both see the final text.
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  const overflow = await overflowingControls(page, options.element);
  const dir = join(screensDir, language);
  await mkdir(dir, { recursive: true });
  const path = join(dir, `${name}.png`);
  if (options.element) await options.element.screenshot({ path, timeout: bound(10_000) });
  else await page.screenshot({ path, fullPage: options.fullPage ?? false, timeout: bound(10_000) });
  const fontFault = await chineseWithoutBuiltInFont(page, options.element);
  if (fontFault) throw new Error(`screen "${name}" (${language}): Chinese text shown without the built-in Chinese fonts: ${fontFault}`);
  if (overflow.length > 0) {
    throw new Error(`screen "${name}" (${language}): text overflows its control:\n${overflow.map((o) => `  ${o.role} "${o.text}" box ${o.box.width}×${o.box.height}, text ${o.content.width}×${o.content.height}`).join('\n')}`);
  }
}

/**
 * Sets the page's interface language: through the test page's own switch when it has one
 * (`window.__kdSetLanguage`) and nothing else is asked, else by reloading the page with the
 * language (and `preferences`, merged into the stored record) written before the page's first
 * script runs. Written from the old page instead, the record could still be overwritten by what
 * that page writes itself until it goes away (the language it detects at start, a preference it
 * saves), and the reload would come up in the wrong language.
 */
export async function setPageLanguage(page: Page, language: ScreenLanguage, preferences: Record<string, unknown> = {}): Promise<void> {
  const switched =
    Object.keys(preferences).length === 0 &&
    (await page.evaluate((lang) => {
      const set = (window as unknown as { __kdSetLanguage?: (l: string) => void }).__kdSetLanguage;
      if (!set) return false;
      set(lang);
      return true;
    }, language));
  if (!switched) {
    // Runs at the start of every later document of the page, but writes only in the first one.
    const once = `kd-preferences-${randomUUID()}`;
    await page.addInitScript(
      ({ once, patch }) => {
        try {
          if (window !== window.top || sessionStorage.getItem(once) !== null) return;
          sessionStorage.setItem(once, '1');
          const key = 'orvel-preferences-v1';
          let record: Record<string, unknown> = {};
          try {
            const parsed: unknown = JSON.parse(localStorage.getItem(key) ?? '{}');
            if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) record = parsed as Record<string, unknown>;
          } catch {
            // A damaged record is replaced.
          }
          localStorage.setItem(key, JSON.stringify({ ...record, ...patch }));
        } catch {
          // A page without storage keeps its own language; the wait below reports it.
        }
      },
      { once, patch: { ...preferences, language } },
    );
    await page.reload({ waitUntil: 'load' });
  }
  await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
}

/**
 * One screen in every language: `show(language)` brings the page to the screen in that language
 * (it may call `setPageLanguage`), then the screen is checked and saved. Every language is tried;
 * the overflows of all of them are reported together.
 */
export async function captureScreens(
  page: Page,
  name: string,
  show: (language: ScreenLanguage) => Promise<void | Locator>,
  options: { fullPage?: boolean } = {},
): Promise<void> {
  const failures: string[] = [];
  for (const language of SCREEN_LANGUAGES) {
    const element = await show(language);
    try {
      await captureScreen(page, language, name, { element: element ?? undefined, fullPage: options.fullPage });
    } catch (error) {
      failures.push(error instanceof Error ? error.message : String(error));
    }
  }
  if (failures.length > 0) throw new Error(failures.join('\n'));
}
