// Recovery copies: a canvas the live engine would otherwise overwrite, kept as a new canvas of the
// workspace under a name that says what it is.
import { translate } from '../../base/i18n/translate';
import { cutToCodePoints, newId, type Canvas } from '../../base/model/document';

/** The longest part of the source name a recovery copy's name keeps, in characters. */
export const RECOVERY_NAME_CHARACTERS = 100;

/** "{name}（本机恢复副本）" in the interface language, from the first 100 characters of the name. */
export function recoveryCopyName(name: string): string {
  return translate('{name}（本机恢复副本）', { name: cutToCodePoints(name, RECOVERY_NAME_CHARACTERS) });
}

/** The canvas as a new canvas of its own: a new id and the recovery-copy name. */
export function recoveryCopy(canvas: Canvas): Canvas {
  return { ...canvas, id: newId(), name: recoveryCopyName(canvas.name) };
}
