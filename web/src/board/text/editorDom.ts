// Reading runs back from an editable element and mapping its selection to content offsets.
import type { TextRun } from '../../base/model/document';
import { isHighlightName, normalizeRuns, type RunFormat, type TextValue } from './runs';

const SKIPPED = new Set(['SCRIPT', 'STYLE', 'IFRAME', 'OBJECT']);
const BLOCKS = new Set(['DIV', 'P', 'LI']);

function isTrailingMarker(node: Node, root: Node): boolean {
  return (
    node.nodeName === 'BR' &&
    (node as Element).hasAttribute('data-trailing') &&
    node.parentNode === root &&
    node === root.lastChild
  );
}

function elementFormat(element: HTMLElement, format: RunFormat): RunFormat {
  const next: RunFormat = { ...format };
  const name = element.nodeName;
  const style = element.style;
  const decoration = `${style?.textDecoration ?? ''} ${style?.textDecorationLine ?? ''}`;
  if (name === 'B' || name === 'STRONG' || style?.fontWeight === 'bold' || style?.fontWeight === '700') next.bold = true;
  if (name === 'I' || name === 'EM' || style?.fontStyle === 'italic') next.italic = true;
  if (name === 'U' || decoration.includes('underline')) next.underline = true;
  if (name === 'S' || name === 'STRIKE' || name === 'DEL' || decoration.includes('line-through')) next.strike = true;
  if (name === 'MARK') {
    const named = element.getAttribute('data-highlight');
    next.highlight = isHighlightName(named) ? named : 'yellow';
  }
  return next;
}

/** The content and runs an editable element shows. */
export function readRuns(root: Node): TextValue {
  const runs: TextRun[] = [];
  let text = '';
  const push = (piece: string, format: RunFormat) => {
    if (!piece) return;
    runs.push({ ...format, text: piece });
    text += piece;
  };
  const walk = (parent: Node, format: RunFormat) => {
    const children = Array.from(parent.childNodes);
    children.forEach((node, index) => {
      if (node.nodeType === Node.TEXT_NODE) {
        push((node.nodeValue ?? '').replace(/\u00a0/g, ' '), format);
        return;
      }
      if (node.nodeType !== Node.ELEMENT_NODE) return;
      const name = node.nodeName;
      if (SKIPPED.has(name)) return;
      if (name === 'BR') {
        if (!isTrailingMarker(node, root)) push('\n', format);
        return;
      }
      const element = node as HTMLElement;
      const inner = elementFormat(element, format);
      if (BLOCKS.has(name)) {
        if (text && !text.endsWith('\n')) push('\n', format);
        const only = element.childNodes.length === 1 ? element.firstChild : null;
        if (!(only && only.nodeName === 'BR')) walk(element, inner);
        if (index < children.length - 1) push('\n', format);
        return;
      }
      walk(element, inner);
    });
  };
  walk(root, {});
  return { content: text, textRuns: normalizeRuns(runs) };
}

/** The selection as content offsets, or undefined when it is not inside the element. */
export function selectionOffsets(element: HTMLElement): { start: number; end: number } | undefined {
  const selection = element.ownerDocument.getSelection();
  if (!selection || selection.rangeCount === 0) return undefined;
  const range = selection.getRangeAt(0);
  if (!element.contains(range.startContainer) || !element.contains(range.endContainer)) return undefined;
  const lengthTo = (container: Node, offset: number) => {
    const before = element.ownerDocument.createRange();
    before.setStart(element, 0);
    before.setEnd(container, offset);
    const copy = element.ownerDocument.createElement('div');
    copy.appendChild(before.cloneContents());
    return readRuns(copy).content.length;
  };
  const start = lengthTo(range.startContainer, range.startOffset);
  const end = range.collapsed ? start : lengthTo(range.endContainer, range.endOffset);
  return { start, end };
}

/** Selects from one content offset to another. */
export function setSelectionOffsets(element: HTMLElement, start: number, end: number): void {
  const doc = element.ownerDocument;
  const locate = (target: number): [Node, number] => {
    let count = 0;
    const walker = doc.createTreeWalker(element, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    let node = walker.nextNode();
    while (node) {
      if (node.nodeType === Node.TEXT_NODE) {
        const length = node.nodeValue?.length ?? 0;
        if (target <= count + length) return [node, target - count];
        count += length;
      } else if (node.nodeName === 'BR' && !isTrailingMarker(node, element)) {
        if (target <= count) return positionBefore(node);
        count += 1;
        if (target === count) return positionAfter(node);
      }
      node = walker.nextNode();
    }
    return [element, element.childNodes.length];
  };
  const selection = doc.getSelection();
  if (!selection) return;
  const range = doc.createRange();
  const [startNode, startOffset] = locate(start);
  const [endNode, endOffset] = locate(end);
  range.setStart(startNode, startOffset);
  range.setEnd(endNode, endOffset);
  selection.removeAllRanges();
  selection.addRange(range);
}

function positionBefore(node: Node): [Node, number] {
  const parent = node.parentNode!;
  return [parent, Array.prototype.indexOf.call(parent.childNodes, node)];
}

function positionAfter(node: Node): [Node, number] {
  const [parent, index] = positionBefore(node);
  return [parent, index + 1];
}
