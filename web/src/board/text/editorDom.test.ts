import { afterEach, describe, expect, it } from 'vitest';
import { readRuns, selectionOffsets, setSelectionOffsets } from './editorDom';
import { runsToEditorHtml } from './runs';

function field(html: string): HTMLDivElement {
  const element = document.createElement('div');
  element.contentEditable = 'true';
  element.innerHTML = html;
  document.body.append(element);
  return element;
}

afterEach(() => document.body.replaceChildren());

describe('readRuns', () => {
  it.each([
    ['Chromium blocks and tags', 'a<div><b>bold</b> x</div><div><br></div><div>end</div>', { content: 'a\nbold x\n\nend', textRuns: [{ text: 'a\n' }, { text: 'bold', bold: true }, { text: ' x\n\nend' }] }],
    [
      'WebKit spans with styles',
      'a<span style="font-weight: bold;">b</span><span style="font-style: italic; text-decoration: underline line-through;">c</span><span style="font-weight: 700">d</span>',
      { content: 'abcd', textRuns: [{ text: 'a' }, { text: 'b', bold: true }, { text: 'c', italic: true, underline: true, strike: true }, { text: 'd', bold: true }] },
    ],
    ['skipped elements and comments', 'x<script>alert(1)</script><style>p{}</style><!-- c -->y<iframe></iframe>', { content: 'xy', textRuns: [{ text: 'xy' }] }],
    ['marks with valid and invalid names', '<mark data-highlight="pink">p</mark><mark data-highlight="Bad!">q</mark>', { content: 'pq', textRuns: [{ text: 'p', highlight: 'pink' }, { text: 'q', highlight: 'yellow' }] }],
    ['no-break spaces and strike tags', 'a&nbsp;b<del>c</del><strike>d</strike><s>e</s>', { content: 'a bcde', textRuns: [{ text: 'a b' }, { text: 'cde', strike: true }] }],
    ['paragraphs', '<p>one</p><p>two</p>', { content: 'one\ntwo', textRuns: [{ text: 'one\ntwo' }] }],
  ])('%s', (_name, html, expected) => {
    expect(readRuns(field(html))).toEqual(expected);
  });

  it('keeps an empty last line through a read-back', () => {
    const runs = [{ text: 'line\n' }];
    expect(readRuns(field(runsToEditorHtml(runs)))).toEqual({ content: 'line\n', textRuns: runs });
  });

  it('shows markup as text', () => {
    const runs = [{ text: '<img src=x onerror=alert(1)>' }];
    const element = field(runsToEditorHtml(runs));
    expect(element.querySelector('img')).toBeNull();
    expect(readRuns(element).content).toBe('<img src=x onerror=alert(1)>');
  });
});

describe('selection offsets', () => {
  it('round-trips offsets across formats and line breaks', () => {
    const element = field(runsToEditorHtml([{ text: 'ab' }, { text: 'cd\nef', bold: true }, { text: '\n' }]));
    for (const [start, end] of [[0, 0], [1, 3], [4, 5], [5, 7], [8, 8]]) {
      setSelectionOffsets(element, start, end);
      expect(selectionOffsets(element)).toEqual({ start, end });
    }
  });

  it('gives nothing for a selection outside the element', () => {
    const element = field('abc');
    const other = field('zzz');
    setSelectionOffsets(other, 1, 1);
    expect(selectionOffsets(element)).toBeUndefined();
  });
});
