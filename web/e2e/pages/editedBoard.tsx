// The test pages' board side: the editor made from the page's options, shown by the board side,
// as the main view's board host does.
import { BoardSide } from '../../src/board/editing/BoardSide';
import { useBoardEditor, type BoardEditorOptions } from '../../src/board/editing/boardEditor';
import { BoardContext } from '../../src/board/surface/BoardView';

export function EditedBoard(options: BoardEditorOptions) {
  const editor = useBoardEditor(options);
  if (!editor) return null;
  return (
    <BoardContext.Provider value={editor}>
      <BoardSide />
    </BoardContext.Provider>
  );
}
