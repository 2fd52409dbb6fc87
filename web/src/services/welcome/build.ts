// The welcome canvas: a heading, three picture cards and a line of tips, laid out from fixed texts
// without measuring anything in the page, so every device builds exactly the same items.
import type { Language } from '../../base/i18n/languages';
import { cutToCodePoints, newId, nowIso, type CanvasItem, type TextRun, type Viewport } from '../../base/model/document';
import { fitViewport } from '../../base/model/geometry';
import { WELCOME_CARDS, WELCOME_TEXTS, type WelcomeCard } from './texts';

export const WELCOME_LAYOUT = {
  width: 1120,
  cardWidth: 352,
  cardGap: 32,
  cardPadding: 20,
  picture: { width: 312, height: 180 },
  pictureGap: 18,
  cardTextInset: 16,
  cardTextWidth: 320,
  sectionGap: 36,
  fontSize: { label: 15, title: 44, subtitle: 17, number: 13, headline: 21, body: 15, tips: 15 },
} as const;

export const WELCOME_COLORS = {
  green: '#2FAC6C',
  cardFill: '#FFFFFF',
  cardEdge: '#DFE8E2',
  ink: '#20352A',
  body: '#56665C',
} as const;

/** The board size the welcome canvas is fitted into when there is no window to ask. */
export const DEFAULT_WELCOME_VIEW = { width: 1210, height: 896 } as const;

/** An imported welcome picture as the canvas refers to it. */
export interface WelcomeAsset {
  id: string;
  name: string;
  mime: string;
}

export type WelcomeAssets = Partial<Record<WelcomeCard, WelcomeAsset>>;

export interface WelcomeOptions {
  /** Built for the desktop program (its drag card shows the desktop collector). */
  desktop?: boolean;
  view?: { width: number; height: number };
  assets?: WelcomeAssets;
}

function isWide(code: number): boolean {
  return (code >= 0x2e80 && code <= 0xfaff) || (code >= 0xfe30 && code <= 0xfe4f) || (code >= 0xff00 && code <= 0xffef);
}

/** The estimated width of one line of text: CJK and full-width characters 15 units, others 7.4, at size 15. */
export function estimateLineWidth(line: string, fontSize: number, bold = false): number {
  let units = 0;
  for (const char of line) units += isWide(char.codePointAt(0) ?? 0) ? 15 : 7.4;
  return units * (bold ? 1.08 : 1) * (fontSize / 15);
}

/** The estimated height of a text box: rows per line by the box's inner width, 1.4 line height, padding. */
export function estimateTextHeight(text: string, width: number, fontSize: number, bold = false): number {
  let rows = 0;
  for (const line of text.split('\n')) {
    rows += Math.max(1, Math.ceil(estimateLineWidth(line, fontSize, bold) / (width - 8)));
  }
  return Math.ceil(rows * fontSize * 1.4 + 8 + 2);
}

interface TextOptions {
  bold?: boolean;
  textColor?: string;
  textOpacity?: number;
  textRuns?: TextRun[];
  groupId?: string;
}

function textItem(text: string, x: number, y: number, width: number, fontSize: number, createdAt: string, options: TextOptions = {}): CanvasItem {
  const item: CanvasItem = {
    id: newId(),
    type: 'text',
    textStyle: 'plain',
    title: cutToCodePoints(text, 60),
    x,
    y,
    width,
    height: estimateTextHeight(text, width, fontSize, options.bold),
    content: text,
    fontSize,
    createdAt,
  };
  if (options.bold) item.textRuns = [{ text, bold: true }];
  if (options.textRuns) item.textRuns = options.textRuns;
  if (options.textColor) item.textColor = options.textColor;
  if (options.textOpacity !== undefined) item.textOpacity = options.textOpacity;
  if (options.groupId) item.groupId = options.groupId;
  return item;
}

const bottom = (item: CanvasItem) => item.y + item.height;

/** The items and viewport of the welcome canvas in one language. */
export function buildWelcomeCanvas(language: Language, options: WelcomeOptions = {}): { items: CanvasItem[]; viewport: Viewport } {
  const texts = WELCOME_TEXTS[language];
  const { width, fontSize: size } = WELCOME_LAYOUT;
  const view = options.view ?? DEFAULT_WELCOME_VIEW;
  const assets = options.assets ?? {};
  const now = nowIso();

  const label = textItem(texts.label, 0, 0, width, size.label, now, { bold: true, textColor: WELCOME_COLORS.green });
  const title = textItem(texts.title, 0, bottom(label), width, size.title, now, { bold: true });
  const subtitle = textItem(texts.subtitle, 0, bottom(title) + 2, width, size.subtitle, now, { textOpacity: 0.62 });
  const top = bottom(subtitle) + WELCOME_LAYOUT.sectionGap;

  const cards = WELCOME_CARDS.map((card, index) => {
    const x = index * (WELCOME_LAYOUT.cardWidth + WELCOME_LAYOUT.cardGap);
    const groupId = newId();
    const cardTexts = texts.cards[card];
    const parts: CanvasItem[] = [];
    let y = top + WELCOME_LAYOUT.cardPadding;
    const asset = assets[card];
    if (asset) {
      parts.push({
        id: newId(),
        type: 'image',
        title: cardTexts.title,
        x: x + WELCOME_LAYOUT.cardPadding,
        y,
        width: WELCOME_LAYOUT.picture.width,
        height: WELCOME_LAYOUT.picture.height,
        assetId: asset.id,
        assetName: asset.name,
        mime: asset.mime,
        createdAt: now,
        groupId,
      });
      y += WELCOME_LAYOUT.picture.height + WELCOME_LAYOUT.pictureGap;
    }
    const textX = x + WELCOME_LAYOUT.cardTextInset;
    const textWidth = WELCOME_LAYOUT.cardTextWidth;
    const number = textItem(`0${index + 1}`, textX, y, textWidth, size.number, now, { bold: true, textColor: WELCOME_COLORS.green, groupId });
    const headline = textItem(cardTexts.title, textX, bottom(number), textWidth, size.headline, now, { bold: true, textColor: WELCOME_COLORS.ink, groupId });
    const body = textItem(cardTexts.body, textX, bottom(headline) + 2, textWidth, size.body, now, { textColor: WELCOME_COLORS.body, groupId });
    parts.push(number, headline, body);
    return { x, groupId, title: cardTexts.title, parts, bottom: bottom(body) + WELCOME_LAYOUT.cardPadding };
  });

  const cardHeight = Math.max(...cards.map((card) => card.bottom)) - top;
  const items: CanvasItem[] = [label, title, subtitle];
  for (const card of cards) {
    items.push(
      {
        id: newId(),
        type: 'shape',
        shape: 'rectangle',
        title: card.title,
        x: card.x,
        y: top,
        width: WELCOME_LAYOUT.cardWidth,
        height: cardHeight,
        fill: WELCOME_COLORS.cardFill,
        stroke: WELCOME_COLORS.cardEdge,
        strokeWidth: 1,
        createdAt: now,
        groupId: card.groupId,
      },
      ...card.parts,
    );
  }

  const rest = `   ${texts.tips.join('  ·  ')}`;
  const tipsText = texts.tryLabel + rest;
  items.push(
    textItem(tipsText, 0, top + cardHeight + WELCOME_LAYOUT.sectionGap, width, size.tips, now, {
      textOpacity: 0.7,
      textRuns: [{ text: texts.tryLabel, bold: true }, { text: rest }],
    }),
  );
  return { items, viewport: fitViewport(items, view.width, view.height) };
}

/** The board size to fit the welcome canvas into: the window less the sidebar and the top bar. */
export function welcomeView(): { width: number; height: number } {
  if (typeof window === 'undefined') return { ...DEFAULT_WELCOME_VIEW };
  return { width: Math.max(640, window.innerWidth - 230), height: Math.max(480, window.innerHeight - 64) };
}
