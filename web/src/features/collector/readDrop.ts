// What a drop on the collector carries: its files as data URLs, or the links, images and text the
// board's drop reader finds. Limits are checked before anything is read.
import { UserFacingError } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import { mediaKind, mimeOf } from '../../base/model/media';
import { readDropContent, type ContentEntry, type DropData } from '../../board/editing/drop';

export const MAX_COLLECTOR_ENTRIES = 50;
export const MAX_COLLECTOR_BYTES = 67_108_864;

export const COLLECTOR_TEXTS = {
  tooMany: '一次最多收集 50 项，剩余内容请分批拖入。',
  unsupported: '支持图片、视频、音频文件，以及网页链接和文字。',
  tooLarge: '每次拖入的文件合计不能超过 64 MB；较大文件请在主窗口导入。',
} as const;

/** A dropped file as the reader sees it. */
export interface DroppedFile {
  readonly name: string;
  readonly size: number;
  readonly type: string;
}

export type FileReaderFunction<F extends DroppedFile> = (file: F) => Promise<string>;

export interface CollectorDrop<F extends DroppedFile> extends DropData {
  readonly files: readonly F[];
}

/** Whether the file name has a media kind by its extension and a known MIME type. */
export function isCollectableFile(name: string): boolean {
  return mediaKind(name) !== null && mimeOf(name) !== undefined;
}

function refuse(text: string): never {
  throw new UserFacingError(translate(text));
}

/** The data URL with the MIME type of the file's name in place of the one it was read with. */
export function retypeDataUrl(dataUrl: string, mime: string): string {
  const comma = dataUrl.indexOf(',');
  if (!dataUrl.startsWith('data:') || comma < 0) return dataUrl;
  const base64 = dataUrl.slice(5, comma).split(';').includes('base64');
  return `data:${mime}${base64 ? ';base64' : ''}${dataUrl.slice(comma)}`;
}

/** Reads a file as a data URL with the page's file reader. */
export function readFileAsDataUrl(file: Blob & { name: string }): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error(file.name)));
    reader.onerror = () => reject(reader.error ?? new Error(file.name));
    reader.readAsDataURL(file);
  });
}

/** The collector's limits on dropped files: their number, their kinds and their total size. */
function checkCollectorFiles(files: readonly Pick<DroppedFile, 'name' | 'size'>[], refused = 0): void {
  if (files.length + refused > MAX_COLLECTOR_ENTRIES) refuse(COLLECTOR_TEXTS.tooMany);
  if (refused > 0 || !files.every((file) => isCollectableFile(file.name))) refuse(COLLECTOR_TEXTS.unsupported);
  const total = files.reduce((sum, file) => sum + file.size, 0);
  if (total > MAX_COLLECTOR_BYTES) refuse(COLLECTOR_TEXTS.tooLarge);
}

/**
 * The paths of files dropped from another program (the shell's file drop), under the limits of
 * dropped files; anything besides regular files makes the drop unsupported.
 */
export function readCollectorPaths(drop: {
  files: readonly { path: string; name: string; size: number }[];
  refused: readonly string[];
}): string[] {
  if (drop.files.length + drop.refused.length === 0) refuse(COLLECTOR_TEXTS.unsupported);
  checkCollectorFiles(drop.files, drop.refused.length);
  return drop.files.map((file) => file.path);
}

/** The content entries of a drop, or a failure with the text the collector shows. */
export async function readCollectorDrop<F extends DroppedFile>(
  drop: CollectorDrop<F>,
  readFile: FileReaderFunction<F>,
): Promise<ContentEntry[]> {
  const files = Array.from(drop.files);
  if (files.length > 0) {
    checkCollectorFiles(files);
    const entries: ContentEntry[] = [];
    for (const file of files) {
      let dataUrl: string;
      try {
        dataUrl = await readFile(file);
      } catch (error) {
        const message = error instanceof Error && error.message !== '' ? error.message : file.name;
        throw new UserFacingError(translate('文件读取失败：{v0}', { v0: message }));
      }
      entries.push({ kind: 'file', name: file.name, dataUrl: retypeDataUrl(dataUrl, mimeOf(file.name) ?? file.type) });
    }
    return entries;
  }
  const entries = readDropContent(drop);
  if (entries.length === 0) refuse(COLLECTOR_TEXTS.unsupported);
  if (entries.length > MAX_COLLECTOR_ENTRIES) refuse(COLLECTOR_TEXTS.tooMany);
  return entries;
}
