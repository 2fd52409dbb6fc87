// The main view's board side: the board of the active canvas with the context menu, the item
// dialog and the keyboard shortcuts, all read from the board editor (BoardContext).
import { useEffect, useRef } from 'react';
import { BoardView } from '../surface/BoardView';
import { actionForKey } from './boardActions';
import { useEditor } from './boardEditor';
import { boardMenuEntries } from './boardMenu';
import { ContextMenu } from './ContextMenu';
import { ItemEditDialog } from './ItemEditDialog';
import { isTypingTarget } from './shortcuts';
import './tools.css';

export type { BoardSideHandle } from './boardEditor';

export function BoardSide() {
  const editor = useEditor();

  // Keyboard shortcuts on the window: the action table says which key runs what, and when.
  const latest = useRef(editor);
  latest.current = editor;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const e = latest.current;
      const action = actionForKey(
        event,
        {
          blocked: e.blocked,
          canvasOpen: true,
          overlayOpen: e.menu !== null || document.querySelector('[role="dialog"][aria-modal="true"]') !== null,
          immersive: e.immersive === true,
          hasSelection: e.selectedIds.length > 0,
          typing: isTypingTarget(event.target),
          inTextField: isTypingTarget(event.target, false),
          textSelected: (window.getSelection()?.toString() ?? '') !== '',
          immersiveShortcut: e.immersiveShortcut,
        },
        e.actions,
      );
      if (!action) return;
      event.preventDefault();
      action.run(e.commands, e.target);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const { menu, dialog } = editor;
  return (
    <>
      <BoardView />
      {dialog && (
        <ItemEditDialog
          key={dialog.item.id}
          item={dialog.item}
          original={dialog.original}
          colorsOnly={dialog.colorsOnly}
          isNew={dialog.isNew}
          onSave={editor.saveDialog}
          onClose={editor.closeDialog}
          onOpenLink={editor.openWebPage}
        />
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} entries={boardMenuEntries(menu, editor.project.items, editor.selectedIds, editor.commands)} onClose={editor.closeMenu} />}
    </>
  );
}
