import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { NATIVE_ERROR_TEMPLATES } from './nativeErrors';
import { checkTables, findTranslatedTexts, type CodeFile, type TableSet } from './tableCheck';
import { EN } from './tables/en';
import { ZH_TW } from './tables/zhTW';

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '..');

function interfaceCode(folder: string): CodeFile[] {
  const files: CodeFile[] = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) {
      files.push(...interfaceCode(path));
    } else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith('.d.ts')) {
      files.push({ path: relative(SRC, path), text: readFileSync(path, 'utf8') });
    }
  }
  return files;
}

describe('translation tables', () => {
  it('serve every text the interface passes to the translator', () => {
    const files = interfaceCode(SRC);
    const found = files.flatMap((file) => findTranslatedTexts(file).texts.map((entry) => entry.text));
    // The scan must actually see the interface's texts, or an empty result would prove nothing.
    expect(found).toContain('我的第一个画布');
    expect(found).toContain('文字笔记');
    expect(checkTables(files, { zhTW: ZH_TW, en: EN, nativeTemplates: NATIVE_ERROR_TEMPLATES })).toEqual([]);
  });

  it('hold the 100 native error templates in their fixed order', () => {
    expect(NATIVE_ERROR_TEMPLATES).toHaveLength(100);
    expect(NATIVE_ERROR_TEMPLATES[0]).toEqual(['文件名称无效', 'Invalid file name']);
    expect(NATIVE_ERROR_TEMPLATES[45]).toEqual(['后台存储任务失败：{e}', 'Background storage failed: {e}']);
    expect(NATIVE_ERROR_TEMPLATES[99]).toEqual(['找不到恢复快照', 'Recovery snapshot not found']);
    expect(ZH_TW['后台存储任务失败：{e}']).toBe('背景儲存任務失敗：{e}');
    const interfaceTexts = Object.keys(EN).length;
    expect(Object.keys(ZH_TW)).toHaveLength(interfaceTexts + 100);
  });
});

describe('table checker', () => {
  const tables: TableSet = {
    zhTW: { '画布 {name}': '畫布 {name}', '错误：{e}': '錯誤：{e}' },
    en: { '画布 {name}': 'Canvas {name}' },
    nativeTemplates: [['错误：{e}', 'Error: {e}']],
  };
  const check = (text: string, path = 'view.tsx', over: Partial<TableSet> = {}) =>
    checkTables([{ path, text }], { ...tables, ...over });

  it('accepts texts present in both tables, aliases and conditional texts included', () => {
    const code = `
      import { translate as t } from '.';
      // translate('注释里的文字') is not a call
      const label = t('画布 {name}', { name });
      const other = translate(flag ? '画布 {name}' : "画布 {name}");
      const dynamic = translate(message);
      const html = <p title={translate(\`画布 {name}\`)}>x</p>;
    `;
    expect(check(code)).toEqual([]);
  });

  it('reports texts a table lacks, with their place', () => {
    const problems = check("import { translate } from './translate';\n\nconst a = translate('新的文字');", 'a.ts');
    expect(problems).toEqual([
      'a.ts:3: missing in the Traditional Chinese table: "新的文字"',
      'a.ts:3: missing in the English table: "新的文字"',
    ]);
  });

  it('reports texts built from pieces', () => {
    const problems = check('translate(`画布 ${name}`); translate("画布 " + name);', 'b.ts');
    expect(problems).toHaveLength(2);
    expect(problems[0]).toMatch(/template with substitutions/);
    expect(problems[1]).toMatch(/concatenation/);
  });

  it('reports translations whose placeholders differ from their source', () => {
    const problems = check('', 'c.ts', {
      zhTW: { '画布 {name}': '畫布 {nmae}', '错误：{e}': '錯誤：' },
      en: { '画布 {name}': 'Canvas {name} {name}' },
      nativeTemplates: [['错误：{e}', 'Error: {error}']],
    });
    expect(problems).toEqual([
      'English placeholders differ: "画布 {name}" -> "Canvas {name} {name}"',
      'Traditional Chinese placeholders differ: "画布 {name}" -> "畫布 {nmae}"',
      'Traditional Chinese placeholders differ: "错误：{e}" -> "錯誤："',
      'native error placeholders differ: "错误：{e}" -> "Error: {error}"',
    ]);
  });

  it('reports tables that disagree with each other', () => {
    const problems = check('', 'd.ts', {
      zhTW: { '画布 {name}': '畫布 {name}', '多余': '多餘' },
      en: { '画布 {name}': 'Canvas {name}', '只有英文': 'English only', '{unknown} 项': '{unknown} items' },
    });
    expect(problems).toEqual([
      'in the English table only: "只有英文"',
      'in the English table only: "{unknown} 项"',
      'unknown placeholder {unknown} in "{unknown} 项"',
      'in the Traditional Chinese table only: "多余"',
      'native error template missing in the Traditional Chinese table: "错误：{e}"',
    ]);
  });
});
