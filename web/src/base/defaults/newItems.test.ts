import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n/current';
import { isUntouchedCanvas, isValidItem, isValidWorkspace, newLink, type CanvasItem } from '../model/document';
import { newCanvas, newNote, newWorkspace, plainTextTitle } from './newItems';

function item(overrides: Partial<CanvasItem> = {}): CanvasItem {
  return {
    id: 'item-1',
    type: 'text',
    title: 'Note',
    x: 0,
    y: 0,
    width: 100,
    height: 80,
    createdAt: '2024-01-01T00:00:00.000Z',
    ...overrides,
  } as CanvasItem;
}

beforeEach(() => setLanguage('zh-CN'));
afterEach(() => setLanguage('zh-CN'));

describe('constructors', () => {
  it('build a new workspace with one untouched canvas named in the current language', () => {
    const doc = newWorkspace();
    expect(isValidWorkspace(doc)).toBe(true);
    expect(doc.schemaVersion).toBe(2);
    expect(doc.activeProjectId).toBe(doc.projects[0].id);
    expect(doc.projects[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(doc.projects[0].createdAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(doc.projects[0]).toMatchObject({ name: '我的第一个画布', items: [], viewport: { x: 80, y: 80, zoom: 1 } });
    expect(isUntouchedCanvas(doc.projects[0])).toBe(true);

    setLanguage('en');
    expect(newCanvas().name).toBe('My first canvas');
    setLanguage('zh-TW');
    const traditional = newCanvas();
    expect(traditional.name).toBe('我的第一個畫布');
    expect(isUntouchedCanvas(traditional)).toBe(true);
    expect(newCanvas('Ideas').name).toBe('Ideas');
  });

  it('tell a touched canvas from an untouched one', () => {
    const fresh = newCanvas();
    expect(isUntouchedCanvas({ ...fresh, name: 'Ideas' })).toBe(false);
    expect(isUntouchedCanvas({ ...fresh, items: [item()] })).toBe(false);
    expect(isUntouchedCanvas({ ...fresh, updatedAt: '2999-01-01T00:00:00.000Z' })).toBe(false);
  });

  it('build notes and links with their defaults', () => {
    setLanguage('en');
    const note = newNote('hello', { x: 5, y: 6 });
    expect(note).toMatchObject({
      type: 'text', title: 'Note', x: 5, y: 6, width: 280, height: 220,
      content: 'hello', color: 'white', textColor: '#000000', fill: '#ffffff',
    });
    expect(newNote()).toMatchObject({ x: 100, y: 100, content: '' });
    const link = newLink('https://www.example.com/a');
    expect(link).toMatchObject({
      type: 'link', title: 'www.example.com', url: 'https://www.example.com/a', content: '', width: 320, height: 300,
    });
    expect(isValidItem(note) && isValidItem(link)).toBe(true);
  });
});


describe('the title of a plain text', () => {
  const EMOJI = '\u{1F600}';
  it.each([
    ['short text, trimmed', '  hello \n', 'hello'],
    ['60 characters kept, the rest cut', `${'字'.repeat(70)}`, '字'.repeat(60)],
    ['an emoji across the 60th code unit stays whole', `${'a'.repeat(59)}${EMOJI}tail`, `${'a'.repeat(59)}${EMOJI}`],
    ['emoji count as one character each', EMOJI.repeat(70), EMOJI.repeat(60)],
    ['blank text', ' \n ', '文字'],
  ])('%s', (_name, text, title) => {
    expect(plainTextTitle(text)).toBe(title);
  });

  it('is named in the current language when the text is blank', () => {
    setLanguage('en');
    expect(plainTextTitle('')).toBe('Text');
  });
});
