// New canvases, workspaces and notes named in the interface language. The model builds them from
// the texts given here, translated once at creation.
import { translate } from '../i18n/translate';
import { createCanvas, createNote, createWorkspace, ITEM_DEFAULTS, type Canvas, type CanvasItem, type Point, type Workspace } from '../model/document';

export function newCanvas(name?: string): Canvas {
  return createCanvas(name ?? translate('我的第一个画布'));
}

export function newWorkspace(): Workspace {
  return createWorkspace(translate('我的第一个画布'));
}

export function newNote(text = '', point: Point = ITEM_DEFAULTS.point): CanvasItem {
  return createNote(translate('文字笔记'), text, point);
}
