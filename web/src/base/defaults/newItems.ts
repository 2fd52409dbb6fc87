// New canvases, workspaces and notes named in the interface language. The model builds them from
// the texts given here, translated once at creation.
import { translate } from '../i18n/translate';
import { createCanvas, createNote, createWorkspace, cutToCodePoints, ITEM_DEFAULTS, type Canvas, type CanvasItem, type Point, type Workspace } from '../model/document';

export function newCanvas(name?: string): Canvas {
  return createCanvas(name ?? translate('我的第一个画布'));
}

export function newWorkspace(): Workspace {
  return createWorkspace(translate('我的第一个画布'));
}

export function newNote(text = '', point: Point = ITEM_DEFAULTS.point): CanvasItem {
  return createNote(translate('文字笔记'), text, point);
}

/**
 * The title of a plain text: its trimmed first 60 characters, or "文字" when it is blank. The cut
 * counts code points, so a character outside the Basic Multilingual Plane is never split in two.
 */
export function plainTextTitle(text: string): string {
  const title = cutToCodePoints(text.trim(), 60);
  return title === '' ? translate('文字') : title;
}
