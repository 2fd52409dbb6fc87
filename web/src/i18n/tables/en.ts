// English: every source text of the interface. Native error templates carry their English form in
// the native error table instead.
export const EN: Readonly<Record<string, string>> = {
  // Application frame
  '岚苇 · 参考画布': 'KelpDawn · Reference canvas',
  '岚苇': 'KelpDawn',
  '欢迎来到岚苇': 'Welcome to KelpDawn',
  '悬浮窗': 'Floating window',
  '语言': 'Language',
  '白天': 'Light',
  '黑暗': 'Dark',
  '跟随系统': 'System',
  '这台设备上还有 {count} 张旧画布': '{count} older canvases are still on this device',
  '{seconds} 秒后可重发': 'Resend in {seconds}s',
  '正在{action}：第 {index} 项，共 {total} 项 · {name}': '{action}: {index} of {total} · {name}',
  '已收集 {added} 个素材，跳过 {skipped} 个无法导入的文件。':
    'Added {added} media files and skipped {skipped} files that could not be imported.',
  '图片下载失败（{v0}）。': 'Image download failed ({v0}).',

  // Canvas document
  '我的第一个画布': 'My first canvas',
  '文字笔记': 'Note',
  '部分内容超出保存限制，已缩短文字或将长网址转为笔记，请检查内容。':
    'Some content exceeded storage limits. Text was shortened or a long URL became a note. Please review it.',
  '无法保存：画布数据未通过校验。': 'Could not save: canvas data failed validation.',

  // Live canvases
  '{name}（本机恢复副本）': '{name} (local recovery copy)',

  // Workspace store and closing the window
  '画布数据格式不正确，已停止加载以保护原始数据。': 'Canvas data is malformed. Loading stopped to protect the original data.',
  '保存失败': 'Save failed',
  '最近的修改暂时无法写入本地数据库，已暂存到应急日志，下次启动时会自动恢复。':
    'Your latest changes could not be written to the local database yet. They are kept in the emergency log and will be restored automatically at the next start.',
  '最近的修改无法保存，也无法暂存到应急日志，因此暂不能关闭。请释放磁盘空间后重试，或先用「导出画布包」把重要画布另存到其他位置。':
    'Your latest changes could not be saved or kept in the emergency log, so the window cannot close yet. Free up disk space and try again, or first use "Export canvas package" to save important canvases elsewhere.',
  '仍然关闭': 'Close anyway',
  '返回': 'Back',

  // Preferences
  '个人设置和信息': 'Profile and settings',
  '外观': 'Appearance',
  '更多设置': 'More settings',

  // Cloud client and failure notices
  '操作未完成，请重试。': 'The operation did not finish. Please try again.',
  '仅支持 HTTP 和 HTTPS 链接。': 'Only HTTP and HTTPS links are supported.',
};
