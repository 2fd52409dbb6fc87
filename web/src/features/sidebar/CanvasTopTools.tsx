// The tools row above the board: search in the open canvas with its results, undo and redo, and
// sharing. The main view owns the search text and the undo histories; picking a result asks it to
// select the item and bring it into view, and clears the search.
import { useId, useMemo } from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import type { CanvasItem } from '../../base/model/document';
import { shortcutLabel } from '../../base/preferences/shortcuts';
import { useNativeTooltipsOff } from '../../base/ui/nativeTooltips';
import { itemKindLabel, searchItems } from '../../board/editing/itemEdit';
import { CloseIcon, RedoIcon, SearchIcon, ShareIcon, UndoIcon } from './icons';
import './sidebar.css';

/** Results shown at most; the rest are reached by typing more. */
export const SEARCH_RESULT_LIMIT = 50;

export interface CanvasTopToolsProps {
  search: string;
  onSearchChange: (text: string) => void;
  /** The open canvas's items. */
  items: readonly CanvasItem[];
  /** A result was picked: select it (with its group) and bring it into view. */
  onPick: (item: CanvasItem) => void;
  canUndo: boolean;
  canRedo: boolean;
  onUndo: () => void;
  onRedo: () => void;
  /** The share button, shown with a session while a cloud canvas is open. */
  share?: { disabled: boolean; onShare: () => void } | null;
  mac?: boolean;
}

export function CanvasTopTools({ search, onSearchChange, items, onPick, canUndo, canRedo, onUndo, onRedo, share, mac = false }: CanvasTopToolsProps) {
  useLanguage();
  const resultsId = useId();
  const matches = useMemo(() => searchItems(items, search), [items, search]);
  const searching = search.trim() !== '';
  // The results drop down over the board: the window's own tooltips stay off them.
  useNativeTooltipsOff(searching);
  return (
    <div className="sb-tools-row">
      <div className="sb-search">
        <SearchIcon />
        <input
          type="search"
          value={search}
          placeholder={translate('搜索')}
          aria-label={translate('搜索当前画布')}
          aria-controls={searching ? resultsId : undefined}
          onChange={(event) => onSearchChange(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Escape' && search !== '') {
              event.preventDefault();
              event.stopPropagation();
              onSearchChange('');
            } else if (event.key === 'Enter' && matches.length > 0) {
              event.preventDefault();
              onPick(matches[0]);
              onSearchChange('');
            }
          }}
        />
        {search !== '' && (
          <button type="button" className="sb-search-clear" aria-label={translate('清除搜索')} onClick={() => onSearchChange('')}>
            <CloseIcon />
          </button>
        )}
        {searching && (
          <div className="sb-results" id={resultsId} role="listbox" aria-label={translate('搜索当前画布')}>
            {matches.length === 0 ? (
              <p className="sb-results-empty">{translate('没有找到匹配的素材')}</p>
            ) : (
              matches.slice(0, SEARCH_RESULT_LIMIT).map((item) => (
                <button
                  key={item.id}
                  type="button"
                  role="option"
                  aria-selected={false}
                  data-truncates
                  className="sb-result"
                  onClick={() => {
                    onPick(item);
                    onSearchChange('');
                  }}
                >
                  <span className="sb-result-kind">{itemKindLabel(item)}</span>
                  <span className="sb-result-title">{item.title || item.content || item.url || ''}</span>
                </button>
              ))
            )}
          </div>
        )}
      </div>
      <button type="button" className="sb-icon-button" aria-label={translate('撤销')} title={`${translate('撤销')} (${shortcutLabel('Mod+Z', mac)})`} disabled={!canUndo} onClick={onUndo}>
        <UndoIcon />
      </button>
      <button type="button" className="sb-icon-button" aria-label={translate('重做')} title={`${translate('重做')} (${shortcutLabel('Mod+Shift+Z', mac)})`} disabled={!canRedo} onClick={onRedo}>
        <RedoIcon />
      </button>
      {share && (
        <button type="button" className="sb-button" disabled={share.disabled} onClick={share.onShare}>
          <ShareIcon />
          <span>{translate('分享画布')}</span>
        </button>
      )}
    </div>
  );
}
