import { describe, expect, it } from 'vitest';
import {
  CLOUD_CANVAS_BYTES,
  SAVE_LIMITS,
  canvasAssetIds,
  cloudCanvasBytes,
  contrastClass,
  cutRuns,
  cutToBytes,
  extensionOf,
  fitsBytes,
  isCloudAssetId,
  isValidCloudCanvas,
  isValidItem,
  isValidPoints,
  isValidWorkspace,
  mediaKind,
  mimeOf,
  normalizeCanvas,
  normalizeItem,
  normalizeLinkUrl,
  normalizeWorkspace,
  parseWorkspace,
  requiredSchemaVersion,
  utf8Length,
  wellFormed,
  wellFormedRuns,
  withOpacity,
  type Canvas,
  type CanvasItem,
  type Workspace,
} from './document';

const EMOJI = '\u{1F600}'; // 4 bytes, a surrogate pair
const HAN = '画'; // 3 bytes
const E_ACUTE = 'é'; // 2 bytes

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

function canvas(items: CanvasItem[], overrides: Partial<Canvas> = {}): Canvas {
  return {
    id: '6f1c1f0e-8a1b-4c9d-9e2f-0123456789ab',
    name: 'Board',
    createdAt: '2024-01-01T00:00:00.000Z',
    updatedAt: '2024-01-01T00:00:00.000Z',
    items,
    viewport: { x: 80, y: 80, zoom: 1 },
    ...overrides,
  };
}

function workspace(canvases: Canvas[], schemaVersion: Workspace['schemaVersion'] = 2): Workspace {
  return { schemaVersion, activeProjectId: canvases[0].id, projects: canvases };
}


describe('byte limits', () => {
  it.each([
    ['ascii at the limit', 'a'.repeat(10), 10, true, 'a'.repeat(10)],
    ['ascii one over', 'a'.repeat(11), 10, false, 'a'.repeat(10)],
    ['three-byte characters', HAN.repeat(4), 10, false, HAN.repeat(3)],
    ['two-byte fills exactly', E_ACUTE.repeat(5), 10, true, E_ACUTE.repeat(5)],
    ['surrogate pair not split', `ab${EMOJI}`, 5, false, 'ab'],
    ['surrogate pair fits', `ab${EMOJI}`, 6, true, `ab${EMOJI}`],
    ['lone surrogate counts three', 'a\uD800b', 5, true, 'a\uD800b'],
    ['lone surrogate kept whole', 'a\uD800b', 4, false, 'a\uD800'],
    ['lone surrogate cut whole', 'a\uD800b', 3, false, 'a'],
  ])('%s', (_name, text, limit, fits, cut) => {
    expect(fitsBytes(text, limit)).toBe(fits);
    expect(cutToBytes(text, limit)).toBe(cut);
    expect(utf8Length(cutToBytes(text, limit))).toBeLessThanOrEqual(limit);
  });

  it('counts like the UTF-8 encoder, short texts and long ones (counted in pieces) alike', () => {
    const text = `a${E_ACUTE}${HAN}${EMOJI}`;
    expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
    // Long enough for several pieces, with pairs and lone surrogates wherever the pieces end.
    const long = `${text}\uD800${EMOJI}\uDC00`.repeat(60_000);
    expect(utf8Length(long)).toBe(new TextEncoder().encode(long).length);
    expect(utf8Length(`${'a'.repeat(5_000)}\uD800`)).toBe(5_003);
  });

  it('cuts runs at the budget, shortening the run the limit falls in and dropping the rest', () => {
    const runs = [{ text: 'abc', bold: true }, { text: `${HAN}${HAN}`, italic: true }, { text: 'tail' }];
    expect(cutRuns(runs, 7)).toEqual([{ text: 'abc', bold: true }, { text: HAN, italic: true }]);
    expect(cutRuns(runs, 5)).toEqual([{ text: 'abc', bold: true }]);
    expect(cutRuns(runs, 3)).toEqual([{ text: 'abc', bold: true }]);
    expect(cutRuns(runs, 100)).toEqual(runs);
    expect(cutRuns(runs, 100)[0]).toBe(runs[0]);
  });
});

describe('normalizeItem', () => {
  it('keeps a link of exactly 8,192 bytes and turns one byte more into a note', () => {
    const base = 'https://example.com/';
    const exact = base + 'a'.repeat(SAVE_LIMITS.url - base.length);
    const link = item({ type: 'link', url: exact, content: '', linkTitle: 'T', assetId: 'p.png' });
    expect(normalizeItem(link)).toBe(link);

    const tooLong = `${exact}b`;
    const noted = normalizeItem({
      ...link,
      url: tooLong,
      content: 'my note',
      linkDescription: 'D',
      linkPreviewUrl: tooLong,
      locked: true,
      groupId: 'g',
    });
    expect(noted).toEqual(
      item({ type: 'text', content: `my note\n${tooLong}`, locked: true, groupId: 'g' }),
    );
    expect(normalizeItem({ ...link, url: tooLong }).content).toBe(tooLong);
  });

  it('keeps content of exactly 2,097,152 bytes and cuts one more at a character boundary', () => {
    const hans = HAN.repeat(699_050); // 2,097,150 bytes
    const full = item({ content: `${hans}aa` });
    expect(utf8Length(full.content ?? '')).toBe(SAVE_LIMITS.content);
    expect(normalizeItem(full)).toBe(full);

    // The limit falls inside a three-byte character, then inside a surrogate pair.
    expect(normalizeItem(item({ content: `${hans}${HAN}` })).content).toBe(hans);
    expect(normalizeItem(item({ content: `${hans}a${EMOJI}` })).content).toBe(`${hans}a`);
  });

  it('cuts rich text at the run where the limit falls and keeps content equal to the runs', () => {
    const first = 'a'.repeat(SAVE_LIMITS.content - 2);
    const runs = [{ text: first }, { text: `${HAN}z`, bold: true }, { text: 'later', italic: true }];
    const rich = item({ content: runs.map((run) => run.text).join(''), textRuns: runs });
    const cut = normalizeItem(rich);
    expect(cut.textRuns).toEqual([{ text: first }]);
    expect(cut.content).toBe(first);
    expect(isValidItem(cut)).toBe(true);
  });

  it('cuts a title of 2,000 bytes only when it grows past it', () => {
    const title = HAN.repeat(666) + E_ACUTE;
    expect(utf8Length(title)).toBe(2000);
    const kept = item({ title });
    expect(normalizeItem(kept)).toBe(kept);
    expect(normalizeItem(item({ title: title + HAN })).title).toBe(title);
  });

  it('removes an over-long preview address but cuts over-long link texts', () => {
    const long = 'x'.repeat(SAVE_LIMITS.metadata + 1);
    const link = item({ type: 'link', url: 'https://a.com/', linkTitle: long, linkPreviewUrl: long, assetName: long });
    const next = normalizeItem(link);
    expect(next.linkTitle).toBe(long.slice(0, SAVE_LIMITS.metadata));
    expect(next.assetName).toBe(long.slice(0, SAVE_LIMITS.metadata));
    expect('linkPreviewUrl' in next).toBe(false);
    expect(link.linkPreviewUrl).toBe(long);
  });
});

describe('lone surrogates', () => {
  const HIGH = EMOJI[0];
  const LOW = EMOJI[1];
  it.each([
    ['no surrogate', 'plain 画', 'plain 画'],
    ['a whole pair', `a${EMOJI}b`, `a${EMOJI}b`],
    ['a high half at the end', `title${HIGH}`, 'title\uFFFD'],
    ['a low half at the start', `${LOW}text`, '\uFFFDtext'],
    ['a high half before a letter', `a${HIGH}b`, 'a\uFFFDb'],
    ['two high halves before a low one', `${HIGH}${EMOJI}`, `\uFFFD${EMOJI}`],
    ['a low half after a pair', `${EMOJI}${LOW}`, `${EMOJI}\uFFFD`],
    ['a low half before a high one', `${LOW}${HIGH}`, '\uFFFD\uFFFD'],
  ])('%s', (_name, text, repaired) => {
    expect(wellFormed(text)).toBe(repaired);
    expect(() => encodeURIComponent(wellFormed(text))).not.toThrow();
  });

  it.each([
    ['clean runs stay the same array', [{ text: 'a' }, { text: EMOJI, bold: true }], [{ text: 'a' }, { text: EMOJI, bold: true }]],
    ['a pair split between runs is joined in the first', [{ text: `a${HIGH}`, bold: true }, { text: `${LOW}b` }], [{ text: `a${EMOJI}`, bold: true }, { text: 'b' }]],
    ['a run left empty by the join is dropped', [{ text: `a${HIGH}` }, { text: LOW, italic: true }, { text: 'c' }], [{ text: `a${EMOJI}` }, { text: 'c' }]],
    ['a lone half inside a run is replaced', [{ text: `a${HIGH}` }, { text: 'b', bold: true }], [{ text: 'a\uFFFD' }, { text: 'b', bold: true }]],
  ])('runs: %s', (_name, runs, repaired) => {
    const next = wellFormedRuns(runs);
    expect(next).toEqual(repaired);
    // The joined texts lose exactly what repairing the joined text loses.
    expect(next.map((run) => run.text).join('')).toBe(wellFormed(runs.map((run) => run.text).join('')));
    if (JSON.stringify(runs) === JSON.stringify(repaired)) expect(next).toBe(runs);
  });

  it('normalisation repairs every text field of items, canvases and the workspace, and nothing else', () => {
    const bad = `${HIGH}x`;
    const clean = item({ id: 'clean', title: `ok ${EMOJI}` });
    const broken = item({
      id: 'broken',
      title: `${'字'.repeat(59)}${HIGH}`,
      content: `a${HIGH}${LOW}b`,
      textRuns: [{ text: `a${HIGH}`, bold: true }, { text: `${LOW}b` }],
      linkTitle: bad,
      assetName: bad,
      createdAt: bad,
      color: bad,
    });
    const link = item({ id: 'link', type: 'link', url: `https://a.example/${HIGH}`, linkDescription: bad });
    const doc = workspace([canvas([clean, broken, link], { name: `Board ${LOW}` }), canvas([item()], { id: 'c2' })]);
    const next = normalizeWorkspace(doc);
    expect(next.projects[0].name).toBe('Board \uFFFD');
    expect(next.projects[0].items[0]).toBe(clean);
    expect(next.projects[1]).toBe(doc.projects[1]);
    expect(next.projects[0].items[1]).toEqual({
      ...broken,
      title: `${'字'.repeat(59)}\uFFFD`,
      textRuns: [{ text: `a${EMOJI}`, bold: true }, { text: 'b' }],
      linkTitle: '\uFFFDx',
      assetName: '\uFFFDx',
      createdAt: '\uFFFDx',
      color: '\uFFFDx',
    });
    expect(next.projects[0].items[2]).toMatchObject({ url: 'https://a.example/\uFFFD', linkDescription: '\uFFFDx' });
    expect(isValidWorkspace(next)).toBe(true);
    // Nothing of the stored form is left with half a pair.
    expect(JSON.stringify(next)).not.toMatch(/\\ud[89ab]/i);
    expect(JSON.stringify(next)).not.toMatch(/\\ud[c-f]/i);
    // Normalising again changes nothing.
    expect(normalizeWorkspace(next)).toBe(next);
  });
});

describe('normalizeCanvas and normalizeWorkspace', () => {
  it('return their very argument when nothing changes', () => {
    const doc = workspace([canvas([item(), item({ id: 'b', type: 'link', url: 'https://a.com/' })])]);
    expect(normalizeWorkspace(doc)).toBe(doc);
    expect(normalizeCanvas(doc.projects[0])).toBe(doc.projects[0]);
  });

  it('share unchanged canvases and items when one item is shortened', () => {
    const untouched = canvas([item()], { id: 'c1' });
    const other = item({ id: 'keep' });
    const changed = canvas([other, item({ id: 'long', title: 'a'.repeat(2001) })], { id: 'c2' });
    const doc = workspace([untouched, changed]);
    const next = normalizeWorkspace(doc);
    expect(next).not.toBe(doc);
    expect(next.projects).not.toBe(doc.projects);
    expect(next.projects[0]).toBe(untouched);
    expect(next.projects[1].items[0]).toBe(other);
    expect(next.projects[1].items[1].title).toHaveLength(2000);
  });

  it('pass malformed documents through for the validator to refuse', () => {
    const malformed = [
      { ...workspace([canvas([])]), projects: 'none' },
      { ...workspace([canvas([])]), projects: [null, canvas([null as never, 5 as never])] },
    ] as unknown as Workspace[];
    for (const doc of malformed) {
      expect(() => normalizeWorkspace(doc)).not.toThrow();
      expect(isValidWorkspace(normalizeWorkspace(doc))).toBe(false);
    }
  });

  it('cuts a canvas name to 600 bytes', () => {
    const next = normalizeCanvas(canvas([], { name: HAN.repeat(201) }));
    expect(next.name).toBe(HAN.repeat(200));
  });

  it('sets the schema version the content needs without touching the canvases', () => {
    const path = item({ id: 'p', type: 'shape', shape: 'path', points: [0, 0, 1, 1] });
    const audio = item({ id: 'a', type: 'audio', assetId: 'a.mp3' });
    expect(requiredSchemaVersion([canvas([path, audio])])).toBe(4);
    expect(requiredSchemaVersion([canvas([audio])])).toBe(3);
    expect(requiredSchemaVersion([canvas([item()])])).toBe(2);

    // Deleting the last pen path lowers the version.
    const withAudio = workspace([canvas([audio])], 4);
    const lowered = normalizeWorkspace(withAudio);
    expect(lowered.schemaVersion).toBe(3);
    expect(lowered.projects).toBe(withAudio.projects);
    expect(normalizeWorkspace(workspace([canvas([item()])], 4)).schemaVersion).toBe(2);
  });
});

describe('validators', () => {
  it('isValidItem follows the field rules', () => {
    const cases: [string, Record<string, unknown>, boolean][] = [
      ['a plain note', {}, true],
      ['unknown extra fields and any content', { content: 5, color: 3, locked: 'x', mime: null }, true],
      ['missing title', { title: undefined }, false],
      ['unknown type', { type: 'sticker' }, false],
      ['zero width', { width: 0 }, false],
      ['infinite x', { x: Infinity }, false],
      ['empty group id', { groupId: '' }, false],
      ['group id of 128 units', { groupId: 'g'.repeat(128) }, true],
      ['group id of 129 units', { groupId: 'g'.repeat(129) }, false],
      ['shape without kind', { type: 'shape' }, false],
      ['shape of a known kind', { type: 'shape', shape: 'diamond' }, true],
      ['path without points', { type: 'shape', shape: 'path' }, false],
      ['points on a rectangle', { type: 'shape', shape: 'rectangle', points: [0, 0] }, false],
      ['font size 8', { fontSize: 8 }, true],
      ['font size 201', { fontSize: 201 }, false],
      ['stroke width 0.5', { strokeWidth: 0.5 }, false],
      ['fill none', { fill: 'none' }, true],
      ['upper-case colour', { textColor: '#ABCDEF' }, true],
      ['short colour', { stroke: '#abc' }, false],
      ['opacity 1.5', { fillOpacity: 1.5 }, false],
      ['arrow axis', { arrowAxis: 'sideways' }, false],
      ['text style note', { textStyle: 'note' }, true],
      ['text style fancy', { textStyle: 'fancy' }, false],
      ['flip as text', { flipX: 'yes' }, false],
      ['link title of 8,192 units', { linkTitle: 'x'.repeat(8192) }, true],
      ['link title of 8,193 units', { linkTitle: 'x'.repeat(8193) }, false],
      ['runs matching content', { content: 'ab', textRuns: [{ text: 'a', bold: true }, { text: 'b', highlight: 'yellow' }] }, true],
      ['runs without content', { textRuns: [] }, true],
      ['runs not matching content', { content: 'abc', textRuns: [{ text: 'ab' }] }, false],
      ['a null run', { content: '', textRuns: [null] }, false],
      ['highlight with capitals', { content: 'a', textRuns: [{ text: 'a', highlight: 'Yellow' }] }, false],
      ['audio without asset', { type: 'audio' }, false],
      ['audio with empty asset', { type: 'audio', assetId: '' }, false],
      ['image without asset', { type: 'image' }, true],
      ['link with empty asset', { type: 'link', assetId: '' }, true],
      ['asset id with a slash', { type: 'image', assetId: '../a.png' }, false],
    ];
    for (const [name, overrides, valid] of cases) {
      expect([name, isValidItem({ ...item(), ...overrides })]).toEqual([name, valid]);
    }
    expect(isValidItem(null)).toBe(false);
    expect(isValidItem([item()])).toBe(false);
  });

  it('isValidPoints accepts 2 to 4,000 numbers within 0..1 in pairs', () => {
    expect(isValidPoints([0, 1])).toBe(true);
    expect(isValidPoints(new Array(4000).fill(0.5))).toBe(true);
    expect(isValidPoints(new Array(4002).fill(0.5))).toBe(false);
    expect(isValidPoints([0])).toBe(false);
    expect(isValidPoints([0, 1, 0.5])).toBe(false);
    expect(isValidPoints([0, 1.01])).toBe(false);
    expect(isValidPoints([0, NaN])).toBe(false);
  });

  it('isValidWorkspace checks the document structure and identities', () => {
    const good = workspace([canvas([item()])]);
    expect(isValidWorkspace(good)).toBe(true);
    const broken: [string, unknown][] = [
      ['version 5', { ...good, schemaVersion: 5 }],
      ['no canvases', { ...good, projects: [] }],
      ['active canvas missing', { ...good, activeProjectId: 'other' }],
      ['duplicate canvas ids', { ...good, projects: [good.projects[0], good.projects[0]] }],
      ['duplicate item ids', workspace([canvas([item(), item()])])],
      ['zero zoom', workspace([canvas([], { viewport: { x: 0, y: 0, zoom: 0 } })])],
      ['viewport as array', workspace([canvas([], { viewport: [0, 0, 1] as never })])],
      ['items not an array', workspace([canvas({} as never)])],
      ['an array', [good]],
    ];
    for (const [name, value] of broken) expect([name, isValidWorkspace(value)]).toEqual([name, false]);
  });

  it('never lets an exception out of a validator', () => {
    const hostile = new Proxy(
      {},
      {
        get() {
          throw new Error('boom');
        },
      },
    );
    expect(isValidWorkspace(hostile)).toBe(false);
    expect(isValidItem(hostile)).toBe(false);
    expect(isValidCloudCanvas(hostile)).toBe(false);
  });

  it('the cloud check holds the JSON text to 8 MiB in UTF-8, as the native outbox stores it', () => {
    const texts = (contents: string[]) => canvas(contents.map((content, n) => item({ id: `t${n}`, content })));
    const part = 'x'.repeat(200_000);
    const over = texts(new Array(42).fill(part));
    const excess = (cloudCanvasBytes(over) ?? 0) - CLOUD_CANVAS_BYTES;
    expect(excess).toBeGreaterThan(0);
    const exact = texts([...new Array(41).fill(part), part.slice(excess)]);
    expect([cloudCanvasBytes(exact), isValidCloudCanvas(exact)]).toEqual([CLOUD_CANVAS_BYTES, true]);
    expect(isValidCloudCanvas(texts([...new Array(41).fill(part), part.slice(excess - 1)]))).toBe(false);
    // Three bytes a character: within the limit in UTF-16 units, past it in bytes.
    const wide = texts(new Array(5).fill(HAN.repeat(600_000)));
    expect(JSON.stringify(wide).length).toBeLessThan(CLOUD_CANVAS_BYTES);
    expect(isValidCloudCanvas(wide)).toBe(false);
    expect(cloudCanvasBytes(canvas([item({ id: '' })]))).toBeNull();
  });

  it('the cloud check is stricter than the workspace check', () => {
    const board = (items: CanvasItem[], overrides: Partial<Canvas> = {}) => canvas(items, overrides);
    const passesBoth = board([item({ type: 'image', assetId: 'a1.png' }), item({ id: 'l', type: 'link', url: 'http://a.com/' })]);
    expect(isValidCloudCanvas(passesBoth)).toBe(true);
    const looseOnly: [string, Canvas][] = [
      ['image without asset', board([item({ type: 'image' })])],
      ['asset without a media extension', board([item({ type: 'image', assetId: 'a1.txt' })])],
      ['asset beginning with a dot', board([item({ type: 'image', assetId: '.a.png' })])],
      ['empty asset on a link', board([item({ type: 'link', url: 'https://a.com/', assetId: '' })])],
      ['link with another scheme', board([item({ type: 'link', url: 'ftp://a.com/' })])],
      ['blank name', board([], { name: '  ' })],
      ['zoom above 32', board([], { viewport: { x: 0, y: 0, zoom: 33 } })],
      ['far away viewport', board([], { viewport: { x: 1e9 + 1, y: 0, zoom: 1 } })],
      ['far away item', board([item({ x: -1e9 - 1 })])],
      ['long canvas id', board([], { id: 'c'.repeat(129) })],
      ['canvas id of 43 three-byte characters', board([], { id: HAN.repeat(43) })],
      ['empty item id', board([item({ id: '' })])],
      ['long creation time', board([item({ createdAt: 't'.repeat(81) })])],
      ['non-string colour', board([item({ color: 5 as unknown as string })])],
    ];
    for (const [name, value] of looseOnly) {
      expect([name, isValidWorkspace(workspace([value])), isValidCloudCanvas(value)]).toEqual([name, true, false]);
    }
    // Audio without an asset fails both.
    const audio = board([item({ type: 'audio' })]);
    expect(isValidWorkspace(workspace([audio]))).toBe(false);
    expect(isValidCloudCanvas(audio)).toBe(false);
    expect(isValidCloudCanvas(board(new Array(20_001).fill(0).map((_, n) => item({ id: `i${n}` }))))).toBe(false);
  });
});

describe('parseWorkspace', () => {
  it('reads version 1 as 2 and refuses what fails the check', () => {
    const stored = { schemaVersion: 1, activeProjectId: 'c', projects: [canvas([], { id: 'c' })] };
    const parsed = parseWorkspace(stored);
    expect(parsed?.schemaVersion).toBe(2);
    expect(stored.schemaVersion).toBe(1);
    const current = workspace([canvas([])], 3);
    expect(parseWorkspace(current)).toBe(current);
    expect(parseWorkspace({ ...current, schemaVersion: 5 })).toBeNull();
    expect(parseWorkspace('text')).toBeNull();
    expect(parseWorkspace(null)).toBeNull();
  });
});

describe('normalizeLinkUrl', () => {
  it.each([
    ['  example.com/path  ', 'https://example.com/path'],
    ['http://example.com', 'http://example.com/'],
    ['HTTPS://Example.COM/A', 'https://example.com/A'],
    ['word', null],
    ['localhost:3000', null],
    ['ftp://example.com/file', null],
    ['javascript://example.com/%0Aalert(1)', null],
    ['https://user:secret@example.com/', null],
    ['user@example.com', null],
    ['example.com/a b', null],
    ['', null],
    ['   ', null],
    ['https://', null],
  ])('%j gives %j', (text, expected) => {
    expect(normalizeLinkUrl(text)).toBe(expected);
  });

  it('refuses an address longer than 8,192 bytes', () => {
    const base = 'https://example.com/';
    expect(normalizeLinkUrl(base + 'a'.repeat(SAVE_LIMITS.url - base.length))).not.toBeNull();
    expect(normalizeLinkUrl(base + 'a'.repeat(SAVE_LIMITS.url - base.length + 1))).toBeNull();
  });
});

describe('media types', () => {
  it.each([
    ['photo.PNG', '', 'image'],
    ['clip', 'image/heic', 'image'],
    ['song.ogg', 'video/ogg', 'audio'],
    ['voice.opus', '', 'audio'],
    ['track.bin', 'audio/mpeg', null],
    ['movie.MOV', '', 'video'],
    ['stream', 'video/mp2t', 'video'],
    ['notes.txt', 'text/plain', null],
    ['png', '', 'image'],
  ])('mediaKind(%j, %j) is %j', (name, mime, kind) => {
    expect(mediaKind(name, mime)).toBe(kind);
  });

  it('reads extensions and MIME types of asset names', () => {
    expect(extensionOf('a.B.JPG')).toBe('jpg');
    expect(extensionOf('noext')).toBe('');
    expect(extensionOf('a.p-ng')).toBe('');
    expect(mimeOf('x.opus')).toBe('audio/ogg');
    expect(mimeOf('x.m4v')).toBe('video/mp4');
    expect(mimeOf('x.txt')).toBeUndefined();
    expect(mimeOf('x.constructor')).toBeUndefined();
  });

  it('accepts cloud asset ids with a known media extension only', () => {
    expect(isCloudAssetId('0f8e2c1a-1b2c-4d3e-8f9a-0123456789ab.png')).toBe(true);
    expect(isCloudAssetId('_x.MP3')).toBe(true);
    expect(isCloudAssetId(`${'a'.repeat(176)}.png`)).toBe(true);
    expect(isCloudAssetId(`${'a'.repeat(177)}.png`)).toBe(false);
    expect(isCloudAssetId('.hidden.png')).toBe(false);
    expect(isCloudAssetId('a b.png')).toBe(false);
    expect(isCloudAssetId('plain')).toBe(false);
    expect(isCloudAssetId(5)).toBe(false);
  });

  it('lists the distinct asset ids of a canvas in item order', () => {
    const board = canvas([
      item({ id: '1', type: 'image', assetId: 'b.png' }),
      item({ id: '2', type: 'link', assetId: '' }),
      item({ id: '3', type: 'link', assetId: 'a.png' }),
      item({ id: '4', type: 'image', assetId: 'b.png' }),
    ]);
    expect(canvasAssetIds(board)).toEqual(['b.png', 'a.png']);
  });
});

describe('colours', () => {
  it.each([
    ['#526fe8', 0.5, '#526fe880'],
    ['#526fe8', 1, '#526fe8ff'],
    ['#526fe8', 2, '#526fe8ff'],
    ['#526fe8', -1, '#526fe800'],
    ['#000000', 0.04, '#0000000a'],
    ['none', 0.5, 'transparent'],
  ])('withOpacity(%j, %j) is %j', (color, opacity, expected) => {
    expect(withOpacity(color, opacity)).toBe(expected);
  });

  it.each([
    ['#ffffff', 1, 'light'],
    ['#ffffff', 0.4, undefined],
    ['#ffffff', 0.5, 'light'],
    ['#767676', 1, 'light'],
    ['#757575', 1, 'dark'],
    ['#000000', 1, 'dark'],
    ['#FFFF00', 1, 'light'],
    ['#0000ff', 1, 'dark'],
    ['none', 1, undefined],
    ['#fff', 1, undefined],
    ['white', 1, undefined],
  ])('contrastClass(%j, %j) is %j', (color, opacity, expected) => {
    expect(contrastClass(color, opacity)).toBe(expected);
  });
});
