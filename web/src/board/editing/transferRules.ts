// The rules of what comes onto the board and how its outcome is told, without the native side or
// the page: which dropped or chosen files are taken, and the notices of a transfer.
import { errorNotice, type Notice } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';

export const SOME_FILES_FAILED = '部分文件未能导入，请重试。';

/** The toast after media were added (and some files skipped), with the one-item wording. */
export function collectedText(added: number, skipped = 0): string {
  if (skipped === 0) return translate(added === 1 ? '已收集 1 个素材' : '已收集 {v0} 个素材', { v0: added });
  return translate(
    added === 1
      ? skipped === 1
        ? '已收集 1 个素材，跳过 1 个无法导入的文件。'
        : '已收集 1 个素材，跳过 {skipped} 个无法导入的文件。'
      : skipped === 1
        ? '已收集 {added} 个素材，跳过 1 个无法导入的文件。'
        : '已收集 {added} 个素材，跳过 {skipped} 个无法导入的文件。',
    { added, skipped },
  );
}

/**
 * One notice for the failures of a batch: the texts a user can read as they stand, each once, and
 * for the others (internal English texts such as "Workspace is changing") the fallback once, with
 * their texts as the detail.
 */
export function failuresNotice(failures: readonly unknown[], fallback: string = SOME_FILES_FAILED): Notice {
  const messages: string[] = [];
  const details: string[] = [];
  for (const failure of failures) {
    const notice = errorNotice(failure, fallback);
    if (notice.detail !== undefined || notice.message === translate(fallback)) details.push(notice.detail ?? '');
    else if (!messages.includes(notice.message)) messages.push(notice.message);
  }
  if (details.length > 0) messages.push(translate(fallback));
  const notice: Notice = { message: messages.join('\n') };
  const detail = details.filter((text) => text !== '').join('\n');
  if (detail !== '') notice.detail = detail;
  return notice;
}
