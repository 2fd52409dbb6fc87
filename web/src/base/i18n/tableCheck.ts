// Checks the translation tables against the interface's code: every text literal passed to the
// translator must have an entry in the Traditional Chinese and the English table, and every entry
// must carry exactly the placeholders of its source. Runs in the test suite; never in the page.
import ts from 'typescript';

export interface CodeFile {
  path: string;
  text: string;
}

export interface TranslatedText {
  path: string;
  line: number;
  text: string;
}

export interface TableSet {
  zhTW: Readonly<Record<string, string>>;
  en: Readonly<Record<string, string>>;
  nativeTemplates: readonly (readonly [source: string, english: string])[];
}

/** The placeholder names the interface's texts may use. */
export const INTERFACE_PLACEHOLDERS: ReadonlySet<string> = new Set([
  'action', 'added', 'count', 'date', 'device', 'done', 'e', 'email', 'error', 'failed', 'id', 'index',
  'key', 'name', 'number', 'ok', 'owner', 'reason', 'seconds', 'size', 'skipped', 'status', 'time',
  'total', 'v0', 'v1',
]);

/** The functions whose first argument is a source text: the translator and the deferred marker. */
const TRANSLATORS = ['translate', 'sourceText'];
const TRANSLATOR_MODULE = /(?:^|\/)(?:i18n(?:\/index)?|translate)$/;

function placeholders(text: string): string[] {
  return Array.from(text.matchAll(/\{(\w+)\}/g), (match) => match[1]).sort();
}

function samePlaceholders(a: string, b: string): boolean {
  return placeholders(a).join('\u0000') === placeholders(b).join('\u0000');
}

function hasEntry(table: Readonly<Record<string, string>>, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(table, key);
}

/** Names under which a file calls the translator: "translate", "sourceText" and any import alias of them. */
function translatorNames(source: ts.SourceFile): Set<string> {
  const names = new Set(TRANSLATORS);
  for (const statement of source.statements) {
    if (!ts.isImportDeclaration(statement) || !ts.isStringLiteral(statement.moduleSpecifier)) continue;
    if (!TRANSLATOR_MODULE.test(statement.moduleSpecifier.text)) continue;
    const bindings = statement.importClause?.namedBindings;
    if (!bindings || !ts.isNamedImports(bindings)) continue;
    for (const element of bindings.elements) {
      if (TRANSLATORS.includes((element.propertyName ?? element.name).text)) names.add(element.name.text);
    }
  }
  return names;
}

/**
 * Every text literal passed as the first argument of the translator in a file. Arguments that are
 * built from pieces (concatenation, template substitutions) are reported as problems, since no
 * table can hold them; plain variables are left to the code that fills them.
 */
export function findTranslatedTexts(file: CodeFile): { texts: TranslatedText[]; problems: string[] } {
  const kind = file.path.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const source = ts.createSourceFile(file.path, file.text, ts.ScriptTarget.Latest, true, kind);
  const names = translatorNames(source);
  const texts: TranslatedText[] = [];
  const problems: string[] = [];
  const where = (node: ts.Node) => `${file.path}:${source.getLineAndCharacterOfPosition(node.getStart()).line + 1}`;

  const collect = (argument: ts.Expression): void => {
    if (ts.isStringLiteral(argument) || ts.isNoSubstitutionTemplateLiteral(argument)) {
      const line = source.getLineAndCharacterOfPosition(argument.getStart()).line + 1;
      texts.push({ path: file.path, line, text: argument.text });
    } else if (ts.isParenthesizedExpression(argument)) {
      collect(argument.expression);
    } else if (ts.isConditionalExpression(argument)) {
      collect(argument.whenTrue);
      collect(argument.whenFalse);
    } else if (ts.isTemplateExpression(argument)) {
      problems.push(`${where(argument)}: the translator gets a template with substitutions; use placeholders`);
    } else if (ts.isBinaryExpression(argument) && argument.operatorToken.kind === ts.SyntaxKind.PlusToken) {
      problems.push(`${where(argument)}: the translator gets a text built by concatenation; use placeholders`);
    }
  };

  const visit = (node: ts.Node): void => {
    if (ts.isCallExpression(node) && node.arguments.length > 0) {
      const callee = node.expression;
      const name = ts.isIdentifier(callee)
        ? callee.text
        : ts.isPropertyAccessExpression(callee)
          ? callee.name.text
          : undefined;
      if (name !== undefined && names.has(name)) collect(node.arguments[0]);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return { texts, problems };
}

/** Every problem found; an empty list means the tables serve the code. */
export function checkTables(files: readonly CodeFile[], tables: TableSet): string[] {
  const problems: string[] = [];
  const { zhTW, en, nativeTemplates } = tables;
  const nativeSources = new Set(nativeTemplates.map(([source]) => source));

  for (const file of files) {
    const found = findTranslatedTexts(file);
    problems.push(...found.problems);
    for (const { path, line, text } of found.texts) {
      if (!hasEntry(zhTW, text)) problems.push(`${path}:${line}: missing in the Traditional Chinese table: ${JSON.stringify(text)}`);
      if (!hasEntry(en, text)) problems.push(`${path}:${line}: missing in the English table: ${JSON.stringify(text)}`);
    }
  }

  for (const [source, translation] of Object.entries(en)) {
    if (!samePlaceholders(source, translation)) {
      problems.push(`English placeholders differ: ${JSON.stringify(source)} -> ${JSON.stringify(translation)}`);
    }
    if (!hasEntry(zhTW, source)) problems.push(`in the English table only: ${JSON.stringify(source)}`);
    if (nativeSources.has(source)) problems.push(`native error template in the English table: ${JSON.stringify(source)}`);
    for (const name of placeholders(source)) {
      if (!INTERFACE_PLACEHOLDERS.has(name)) problems.push(`unknown placeholder {${name}} in ${JSON.stringify(source)}`);
    }
  }
  for (const [source, translation] of Object.entries(zhTW)) {
    if (!samePlaceholders(source, translation)) {
      problems.push(`Traditional Chinese placeholders differ: ${JSON.stringify(source)} -> ${JSON.stringify(translation)}`);
    }
    if (!hasEntry(en, source) && !nativeSources.has(source)) {
      problems.push(`in the Traditional Chinese table only: ${JSON.stringify(source)}`);
    }
  }
  const seen = new Set<string>();
  for (const [source, english] of nativeTemplates) {
    if (seen.has(source)) problems.push(`native error template listed twice: ${JSON.stringify(source)}`);
    seen.add(source);
    if (!samePlaceholders(source, english)) {
      problems.push(`native error placeholders differ: ${JSON.stringify(source)} -> ${JSON.stringify(english)}`);
    }
    if (!hasEntry(zhTW, source)) problems.push(`native error template missing in the Traditional Chinese table: ${JSON.stringify(source)}`);
  }
  return problems;
}
