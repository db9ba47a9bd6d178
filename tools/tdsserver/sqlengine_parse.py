"""T-SQL tokenizer and parser for the SQL engine: a batch -> a list of statement nodes."""
import re

from sqlengine_types import err, make_type, literal_number_type, Column

RESERVED = set('''select from where group order having union except intersect insert update delete
set declare if else begin end commit rollback save print raiserror waitfor exec execute use return
create drop alter truncate while join inner left right full cross outer on and or not into values
as with option for throw break continue case when then is null in like between exists top distinct
all offset fetch output default by asc desc primary key unique references check constraint
identity collate go apply pivot'''.split())

TOKEN_RE = re.compile(r'''
   (?P<ws>\s+)
 | (?P<lc>--[^\n]*)
 | (?P<bc>/\*)
 | (?P<nstr>[Nn]'(?:[^']|'')*')
 | (?P<str>'(?:[^']|'')*')
 | (?P<hex>0[xX][0-9a-fA-F]*)
 | (?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)
 | (?P<br>\[(?:[^\]]|\]\])*\])
 | (?P<dq>"(?:[^"]|"")*")
 | (?P<gvar>@@\w+)
 | (?P<var>@\w+)
 | (?P<name>[A-Za-z_#][\w#$@]*)
 | (?P<op><>|!=|<=|>=|!<|!>|\+=|-=|\*=|/=|::|[-+*/%=<>(),.;&|^~])
''', re.X)


class Tok:
    __slots__ = ('kind', 'value', 'line', 'text')

    def __init__(self, kind, value, line, text):
        self.kind, self.value, self.line, self.text = kind, value, line, text

    def __repr__(self):
        return f'{self.kind}:{self.text}'


def syntax_error(near, line=1):
    e = err(102, 15, 1, f"Incorrect syntax near '{near}'.", True)
    e.message.line = line
    return e


def tokenize(sql):
    toks, pos, line = [], 0, 1
    while pos < len(sql):
        m = TOKEN_RE.match(sql, pos)
        if not m:
            raise syntax_error(sql[pos], line)
        kind, text = m.lastgroup, m.group()
        if kind == 'bc':
            depth, i = 1, m.end()
            while depth and i < len(sql):
                if sql.startswith('/*', i):
                    depth, i = depth + 1, i + 2
                elif sql.startswith('*/', i):
                    depth, i = depth - 1, i + 2
                else:
                    i += 1
            if depth:
                e = err(113, 15, 1, "Missing end comment mark '*/'.", True)
                e.message.line = line
                raise e
            text = sql[pos:i]
            pos = i
        else:
            pos = m.end()
        if kind == 'str' and text.count("'") % 2 and not text.endswith("'"):
            raise syntax_error(text, line)
        if kind in ('str', 'nstr'):
            toks.append(Tok(kind, text[text.index("'") + 1:-1].replace("''", "'"), line, text))
        elif kind == 'br':
            toks.append(Tok('qname', text[1:-1].replace(']]', ']'), line, text))
        elif kind == 'dq':
            toks.append(Tok('qname', text[1:-1].replace('""', '"'), line, text))
        elif kind == 'hex':
            h = text[2:]
            toks.append(Tok('hex', bytes.fromhex(h if len(h) % 2 == 0 else '0' + h), line, text))
        elif kind not in ('ws', 'lc', 'bc'):
            toks.append(Tok(kind, text, line, text))
        line += text.count('\n')
    # an unterminated string swallows the rest: the regex then fails on the lone quote
    toks.append(Tok('eof', '', line, ''))
    return toks


class N:
    """A parse-tree node: kind plus fields."""

    def __init__(self, _kind, **kw):
        self.kind = _kind
        self.__dict__.update(kw)

    def __repr__(self):
        return f'N({self.kind}, {self.__dict__})'


class Parser:
    def __init__(self, sql):
        self.toks = tokenize(sql)
        self.i = 0

    # -- token helpers
    def peek(self, k=0):
        return self.toks[min(self.i + k, len(self.toks) - 1)]

    def next(self):
        t = self.toks[self.i]
        if t.kind != 'eof':
            self.i += 1
        return t

    def is_kw(self, *words, k=0):
        t = self.peek(k)
        return t.kind == 'name' and t.value.lower() in words

    def is_op(self, *ops, k=0):
        t = self.peek(k)
        return t.kind == 'op' and t.value in ops

    def accept_kw(self, *words):
        if self.is_kw(*words):
            return self.next().value.lower()
        return None

    def accept_op(self, *ops):
        if self.is_op(*ops):
            return self.next().value
        return None

    def fail(self):
        t = self.peek()
        if t.kind == 'eof':
            prev = self.toks[self.i - 1] if self.i else t
            raise syntax_error(prev.text, prev.line)
        raise syntax_error(t.text, t.line)

    def expect_kw(self, *words):
        w = self.accept_kw(*words)
        if w is None:
            self.fail()
        return w

    def expect_op(self, op):
        if not self.accept_op(op):
            self.fail()

    def ident(self, allow_reserved=False):
        t = self.peek()
        if t.kind == 'qname' or (t.kind == 'name' and (allow_reserved or
                                                        t.value.lower() not in RESERVED)):
            self.next()
            return t.value
        self.fail()

    def multipart(self):
        parts = [self.ident(True)]
        while self.is_op('.'):
            self.next()
            if self.is_op('.'):
                parts.append('')
                continue
            if self.is_op('*'):
                break
            parts.append(self.ident(True))
        return parts

    # -- batch
    def batch(self):
        stmts = []
        while self.peek().kind != 'eof':
            if self.accept_op(';'):
                continue
            stmts.append(self.statement())
        return stmts

    def statement(self):
        t = self.peek()
        line = t.line
        if t.kind == 'op' and t.value == '(':
            s = self.select_stmt()
        elif t.kind != 'name':
            self.fail()
        else:
            w = t.value.lower()
            fn = getattr(self, 'st_' + w, None)
            if fn is None:
                if self.is_op(':', k=1):
                    self.fail()
                self.fail()
            s = fn()
        s.line = line
        self.accept_op(';')
        return s

    def block(self):
        """One statement or BEGIN ... END."""
        return self.statement()

    # -- statements
    def st_select(self):
        return self.select_stmt()

    def st_with(self):
        return self.select_stmt()

    def select_stmt(self):
        ctes = []
        if self.accept_kw('with'):
            while True:
                name = self.ident()
                cols = None
                if self.accept_op('('):
                    cols = [self.ident()]
                    while self.accept_op(','):
                        cols.append(self.ident())
                    self.expect_op(')')
                self.expect_kw('as')
                self.expect_op('(')
                q = self.query()
                self.expect_op(')')
                ctes.append((name, cols, q))
                if not self.accept_op(','):
                    break
            if self.is_kw('insert', 'update', 'delete'):
                s = self.statement_noline()
                s.ctes = ctes
                return s
        q = self.query()
        q.ctes = ctes
        if self.accept_kw('for'):
            self.expect_kw('browse')
        if self.accept_kw('option'):
            self.skip_parens()
        return N('select', q=q, ctes=ctes)

    def statement_noline(self):
        return getattr(self, 'st_' + self.peek().value.lower())()

    def skip_parens(self):
        """Skips a parenthesised list; the names at its top level, in lower case."""
        self.expect_op('(')
        depth, names = 1, []
        while depth:
            t = self.next()
            if t.kind == 'eof':
                self.fail()
            if t.kind == 'op' and t.value == '(':
                depth += 1
            elif t.kind == 'op' and t.value == ')':
                depth -= 1
            elif depth == 1 and t.kind == 'name':
                names.append(t.value.lower())
        return names

    def query(self):
        """A query expression: cores joined by UNION/EXCEPT/INTERSECT, ORDER BY, OFFSET."""
        left = self.query_term()
        parts = [left]
        ops = []
        while self.is_kw('union', 'except', 'intersect'):
            op = self.next().value.lower()
            if op == 'union' and self.accept_kw('all'):
                op = 'union all'
            ops.append(op)
            parts.append(self.query_term())
        q = N('query', parts=parts, ops=ops, order=[], offset=None, fetch=None, ctes=[])
        if self.accept_kw('order'):
            self.expect_kw('by')
            q.order = self.order_list()
            if self.accept_kw('offset'):
                q.offset = self.expr()
                self.expect_kw('rows', 'row')
                if self.accept_kw('fetch'):
                    self.expect_kw('next', 'first')
                    q.fetch = self.expr()
                    self.expect_kw('rows', 'row')
                    self.expect_kw('only')
        return q

    def order_list(self):
        out = []
        while True:
            e = self.expr()
            desc = self.accept_kw('asc', 'desc') == 'desc'
            out.append((e, desc))
            if not self.accept_op(','):
                return out

    def query_term(self):
        if self.accept_op('('):
            q = self.query()
            self.expect_op(')')
            return q
        return self.select_core()

    def select_core(self):
        self.expect_kw('select')
        c = N('core', distinct=False, top=None, items=[], into=None, frm=[], where=None,
              group=[], having=None)
        if self.accept_kw('distinct'):
            c.distinct = True
        else:
            self.accept_kw('all')
        if self.accept_kw('top'):
            c.top = self.top_value()
        while True:
            c.items.append(self.select_item())
            if not self.accept_op(','):
                break
        if self.accept_kw('into'):
            c.into = self.multipart()
        if self.accept_kw('from'):
            c.frm = self.from_list()
        if self.accept_kw('where'):
            c.where = self.expr()
        if self.accept_kw('group'):
            self.expect_kw('by')
            c.group = [self.expr()]
            while self.accept_op(','):
                c.group.append(self.expr())
        if self.accept_kw('having'):
            c.having = self.expr()
        return c

    def top_value(self):
        if self.accept_op('('):
            e = self.expr()
            self.expect_op(')')
        else:
            t = self.next()
            if t.kind == 'num':
                e = N('lit', col=Column(type='bigint'), value=int(float(t.value)))
            elif t.kind == 'var':
                e = N('var', name=t.value)
            else:
                raise syntax_error(t.text, t.line)
        if self.accept_kw('percent'):
            e = N('percent', e=e)
        self.accept_kw('with') and self.expect_kw('ties')
        return e

    def select_item(self):
        t = self.peek()
        if self.is_op('*'):
            self.next()
            return N('star', qual=None)
        if t.kind in ('name', 'qname') and self.is_op('.', k=1) and self.is_op('*', k=2):
            self.next(), self.next(), self.next()
            return N('star', qual=t.value)
        if t.kind == 'var' and self.is_op('=', '+=', '-=', '*=', '/=', k=1):
            self.next()
            op = self.next().value
            return N('assign', var=t.value, op=op, e=self.expr())
        if t.kind in ('name', 'qname', 'str') and self.is_op('=', k=1) and \
                (t.kind != 'name' or t.value.lower() not in RESERVED):
            self.next(), self.next()
            return N('item', e=self.expr(), alias=t.value)
        e = self.expr()
        alias = None
        if self.accept_kw('as'):
            t = self.next()
            if t.kind not in ('name', 'qname', 'str'):
                raise syntax_error(t.text, t.line)
            alias = t.value
        elif self.peek().kind == 'qname' or self.peek().kind == 'str' or (
                self.peek().kind == 'name' and self.peek().value.lower() not in RESERVED):
            alias = self.next().value
        return N('item', e=e, alias=alias)

    def from_list(self):
        out = [self.joined()]
        while self.accept_op(','):
            out.append(self.joined())
        return out

    def joined(self):
        left = self.table_source()
        while True:
            if self.accept_kw('cross'):
                if self.accept_kw('apply'):
                    self.fail()
                self.expect_kw('join')
                left = N('join', jt='cross', left=left, right=self.table_source(), on=None)
                continue
            jt = None
            if self.is_kw('join', 'inner', 'left', 'right', 'full'):
                w = self.next().value.lower()
                jt = 'inner' if w in ('join', 'inner') else w
                if w != 'join':
                    self.accept_kw('outer')
                    self.expect_kw('join')
            if jt is None:
                return left
            right = self.table_source()
            self.expect_kw('on')
            left = N('join', jt=jt, left=left, right=right, on=self.expr())

    def table_source(self):
        if self.accept_op('('):
            if self.is_kw('select', 'with') or self.is_op('('):
                q = self.query()
                self.expect_op(')')
                self.accept_kw('as')
                alias = self.ident()
                cols = None
                if self.accept_op('('):
                    cols = [self.ident()]
                    while self.accept_op(','):
                        cols.append(self.ident())
                    self.expect_op(')')
                return N('derived', q=q, alias=alias, cols=cols)
            j = self.joined()
            self.expect_op(')')
            return j
        if self.is_kw('values'):
            self.fail()
        if self.peek().kind == 'var':           # a table-valued parameter
            parts = [self.next().value]
        else:
            parts = self.multipart()
        alias = None
        if self.accept_kw('as'):
            alias = self.ident()
        elif self.peek().kind == 'qname' or (self.peek().kind == 'name' and
                                             self.peek().value.lower() not in RESERVED):
            alias = self.next().value
        hints = []
        if self.is_kw('with') and self.is_op('(', k=1):
            self.next()
            hints = self.skip_parens()
        return N('table', parts=parts, alias=alias, hints=hints)

    def st_insert(self):
        self.expect_kw('insert')
        top = None
        if self.accept_kw('top'):
            top = self.top_value()
        self.accept_kw('into')
        target = self.multipart()
        cols = None
        if self.is_op('(') :
            self.next()
            cols = [self.ident(True)]
            while self.accept_op(','):
                cols.append(self.ident(True))
            self.expect_op(')')
        output = self.output_clause()
        s = N('insert', target=target, cols=cols, rows=None, q=None, default=False,
              output=output, top=top, exec=None, ctes=[])
        if self.accept_kw('default'):
            self.expect_kw('values')
            s.default = True
        elif self.accept_kw('values'):
            s.rows = []
            while True:
                self.expect_op('(')
                row = [self.expr_or_default()]
                while self.accept_op(','):
                    row.append(self.expr_or_default())
                self.expect_op(')')
                s.rows.append(row)
                if not self.accept_op(','):
                    break
        elif self.is_kw('exec', 'execute'):
            s.exec = self.st_exec()
        else:
            st = self.select_stmt()
            s.q = st.q
        return s

    def expr_or_default(self):
        if self.accept_kw('default'):
            return N('default')
        return self.expr()

    def output_clause(self):
        if not self.accept_kw('output'):
            return None
        items = []
        while True:
            items.append(self.select_item())
            if not self.accept_op(','):
                break
        if self.accept_kw('into'):
            self.fail()
        return items

    def st_update(self):
        self.expect_kw('update')
        top = None
        if self.accept_kw('top'):
            top = self.top_value()
        target = self.table_source()
        self.expect_kw('set')
        sets = []
        while True:
            t = self.peek()
            if t.kind == 'var':
                self.next()
                op = self.next()
                if op.kind != 'op' or op.value not in ('=', '+=', '-=', '*=', '/='):
                    raise syntax_error(op.text, op.line)
                name = t.value
                if self.peek().kind in ('name', 'qname') and self.is_op('=', k=1):
                    col = self.ident()
                    self.next()
                    sets.append(N('setvarcol', var=name, col=col, e=self.expr()))
                else:
                    sets.append(N('setvar', var=name, op=op.value, e=self.expr()))
            else:
                parts = self.multipart()
                op = self.next()
                if op.kind != 'op' or op.value not in ('=', '+=', '-=', '*=', '/='):
                    raise syntax_error(op.text, op.line)
                sets.append(N('setcol', col=parts[-1], op=op.value, e=self.expr_or_default()))
            if not self.accept_op(','):
                break
        output = self.output_clause()
        frm = self.from_list() if self.accept_kw('from') else []
        where = self.expr() if self.accept_kw('where') else None
        return N('update', target=target, sets=sets, frm=frm, where=where, output=output,
                 top=top, ctes=[])

    def st_delete(self):
        self.expect_kw('delete')
        top = None
        if self.accept_kw('top'):
            top = self.top_value()
        self.accept_kw('from')
        target = self.table_source()
        output = self.output_clause()
        frm = self.from_list() if self.accept_kw('from') else []
        where = self.expr() if self.accept_kw('where') else None
        return N('delete', target=target, frm=frm, where=where, output=output, top=top, ctes=[])

    def st_truncate(self):
        self.next()
        self.expect_kw('table')
        return N('truncate', target=self.multipart())

    def type_spec(self, for_cast=False):
        t = self.peek()
        if t.kind not in ('name', 'qname'):
            self.fail()
        self.next()
        name = t.value
        if name.lower() == 'double' and self.accept_kw('precision'):
            name = 'float'
        if name.lower() in ('national',):
            name = 'n' + self.ident(True)
        if name.lower() in ('char', 'character', 'nchar') and self.accept_kw('varying'):
            name = 'nvarchar' if name.lower() == 'nchar' else 'varchar'
        args = []
        if self.is_op('('):
            self.next()
            while True:
                a = self.next()
                if a.kind == 'num':
                    args.append(a.value)
                elif a.kind == 'name' and a.value.lower() == 'max':
                    args.append('max')
                else:
                    raise syntax_error(a.text, a.line)
                if not self.accept_op(','):
                    break
            self.expect_op(')')
        try:
            return make_type(name, args, for_cast)
        except Exception as e:
            if hasattr(e, 'message'):
                e.message.line = t.line
            raise

    def st_create(self):
        self.expect_kw('create')
        if self.accept_kw('table'):
            return self.create_table()
        if self.accept_kw('procedure', 'proc'):
            return self.create_proc()
        if self.accept_kw('type'):
            target = self.multipart()
            self.expect_kw('as')
            self.expect_kw('table')
            st = self.create_table(target)
            st.kind = 'create_type'
            return st
        if self.is_kw('or') and self.is_kw('alter', k=1):
            self.next(), self.next()
            self.expect_kw('procedure', 'proc')
            p = self.create_proc()
            p.replace = True
            return p
        if self.is_kw('unique', 'index', 'clustered', 'nonclustered'):
            while not self.is_kw('index'):
                self.next()
            self.next()
            name = self.ident()
            self.expect_kw('on')
            target = self.multipart()
            self.expect_op('(')
            cols = [self.ident()]
            self.accept_kw('asc', 'desc')
            while self.accept_op(','):
                cols.append(self.ident())
                self.accept_kw('asc', 'desc')
            self.expect_op(')')
            return N('create_index', name=name, target=target, cols=cols)
        self.fail()

    def create_table(self, target=None):
        target = target or self.multipart()
        self.expect_op('(')
        cols, cons = [], []
        while True:
            if self.is_kw('constraint', 'primary', 'unique', 'foreign', 'check', 'index'):
                cons.append(self.table_constraint())
            else:
                cols.append(self.column_def(cons))
            if not self.accept_op(','):
                break
        self.expect_op(')')
        while self.accept_kw('on', 'with', 'textimage_on'):
            if self.is_op('('):
                self.skip_parens()
            else:
                self.next()
        return N('create_table', target=target, cols=cols, cons=cons)

    def table_constraint(self):
        name = None
        if self.accept_kw('constraint'):
            name = self.ident()
        kind = self.expect_kw('primary', 'unique', 'foreign', 'check', 'index')
        if kind == 'primary':
            self.expect_kw('key')
        if kind in ('foreign', 'check', 'index'):
            if kind == 'index':
                self.ident()
            if kind == 'foreign':
                self.expect_kw('key')
            self.skip_parens()
            if kind == 'foreign':
                self.expect_kw('references')
                self.multipart()
                if self.is_op('('):
                    self.skip_parens()
            return N('cons', name=name, kind='other', cols=[])
        self.accept_kw('clustered', 'nonclustered')
        self.expect_op('(')
        cols = [self.ident()]
        self.accept_kw('asc', 'desc')
        while self.accept_op(','):
            cols.append(self.ident())
            self.accept_kw('asc', 'desc')
        self.expect_op(')')
        return N('cons', name=name, kind='pk' if kind == 'primary' else 'uq', cols=cols)

    def column_def(self, cons):
        name = self.ident(True)
        if self.accept_kw('as'):
            self.fail()
        col = self.type_spec()
        col.name = name
        d = N('coldef', col=col, default=None, default_text=None, seed=1, incr=1)
        while True:
            if self.accept_kw('identity'):
                col.identity = True
                col.nullable = False
                if self.accept_op('('):
                    d.seed = self.signed_int()
                    self.expect_op(',')
                    d.incr = self.signed_int()
                    self.expect_op(')')
            elif self.accept_kw('not'):
                self.expect_kw('null')
                col.nullable = False
            elif self.accept_kw('null'):
                col.nullable = True
            elif self.accept_kw('collate'):
                self.ident(True)
            elif self.is_kw('constraint', 'primary', 'unique', 'default', 'check',
                            'references', 'foreign'):
                cname = None
                if self.accept_kw('constraint'):
                    cname = self.ident()
                w = self.expect_kw('primary', 'unique', 'default', 'check', 'references',
                                   'foreign')
                if w == 'default':
                    start = self.i
                    d.default = self.expr()
                    d.default_text = ' '.join(t.text for t in self.toks[start:self.i])
                elif w == 'check':
                    self.skip_parens()
                elif w in ('references', 'foreign'):
                    if w == 'foreign':
                        self.expect_kw('key')
                        self.expect_kw('references')
                    self.multipart()
                    if self.is_op('('):
                        self.skip_parens()
                else:
                    if w == 'primary':
                        self.expect_kw('key')
                        col.nullable = False
                    self.accept_kw('clustered', 'nonclustered')
                    cons.append(N('cons', name=cname, kind='pk' if w == 'primary' else 'uq',
                                  cols=[name]))
            elif self.accept_kw('rowguidcol', 'sparse'):
                pass
            else:
                return d

    def signed_int(self):
        neg = self.accept_op('-')
        t = self.next()
        if t.kind != 'num':
            raise syntax_error(t.text, t.line)
        return -int(t.value) if neg else int(t.value)

    def create_proc(self):
        name = self.multipart()
        params = []
        paren = self.accept_op('(')
        while self.peek().kind == 'var':
            pname = self.next().value
            self.accept_kw('as')
            col = self.type_spec()
            default = None
            if self.accept_op('='):
                default = self.expr()
            out = bool(self.accept_kw('output', 'out'))
            self.accept_kw('readonly')
            params.append((pname, col, out, default))
            if not self.accept_op(','):
                break
        if paren:
            self.expect_op(')')
        if self.accept_kw('with'):
            self.ident(True)
        self.expect_kw('as')
        start = self.i
        body = []
        while self.peek().kind != 'eof':
            if self.accept_op(';'):
                continue
            body.append(self.statement())
        return N('create_proc', name=name, params=params, body=body, replace=False,
                 first_line=self.toks[start].line)

    def st_alter(self):
        self.next()
        if self.accept_kw('procedure', 'proc'):
            p = self.create_proc()
            p.replace = True
            return p
        if self.accept_kw('table'):
            target = self.multipart()
            if self.accept_kw('add'):
                cons = []
                cols = [self.column_def(cons)]
                while self.accept_op(','):
                    cols.append(self.column_def(cons))
                return N('alter_add', target=target, cols=cols)
        self.fail()

    def st_drop(self):
        self.next()
        what = self.expect_kw('table', 'procedure', 'proc', 'index', 'view')
        if_exists = False
        if self.accept_kw('if'):
            self.expect_kw('exists')
            if_exists = True
        names = [self.multipart()]
        while self.accept_op(','):
            names.append(self.multipart())
        if what == 'index' and self.accept_kw('on'):
            self.multipart()
        return N('drop', what='proc' if what == 'procedure' else what, names=names,
                 if_exists=if_exists)

    def st_declare(self):
        self.next()
        decls = []
        while True:
            t = self.next()
            if t.kind != 'var':
                raise syntax_error(t.text, t.line)
            self.accept_kw('as')
            if self.is_kw('table'):
                self.fail()
            col = self.type_spec()
            init = self.expr() if self.accept_op('=') else None
            decls.append((t.value, col, init))
            if not self.accept_op(','):
                break
        return N('declare', decls=decls)

    def st_set(self):
        self.next()
        t = self.peek()
        if t.kind == 'var':
            self.next()
            op = self.next()
            if op.kind != 'op' or op.value not in ('=', '+=', '-=', '*=', '/='):
                raise syntax_error(op.text, op.line)
            return N('setvar', var=t.value, op=op.value, e=self.expr())
        words = []
        if self.accept_kw('transaction'):
            self.expect_kw('isolation')
            self.expect_kw('level')
            while self.peek().kind == 'name' and not self.peek().value.lower() in RESERVED - {
                    'read'}:
                words.append(self.next().value.lower())
            return N('setopt', names=['isolation'], value=' '.join(words))
        if self.is_kw('identity_insert'):
            self.next()
            target = self.multipart()
            value = self.expect_kw('on', 'off')
            return N('setopt', names=['identity_insert:' + target[-1].lower()], value=value)
        names = [self.ident(True)]
        while self.accept_op(','):
            names.append(self.ident(True))
        if self.accept_kw('on'):
            value = 'on'
        elif self.accept_kw('off'):
            value = 'off'
        else:
            v = self.next()
            if v.kind in ('eof',):
                raise syntax_error(v.text, v.line)
            value = v.value
            if v.kind == 'op' and v.value == '-' and self.peek().kind == 'num':
                value = '-' + str(self.next().value)      # SET LOCK_TIMEOUT -1
            while self.accept_op(','):
                self.next()
        return N('setopt', names=[n.lower() for n in names], value=value)

    def st_if(self):
        self.next()
        cond = self.expr()
        then = self.block()
        other = None
        if self.accept_kw('else'):
            other = self.block()
        return N('if', cond=cond, then=then, other=other)

    def st_while(self):
        self.next()
        cond = self.expr()
        return N('while', cond=cond, body=self.block())

    def st_break(self):
        self.next()
        return N('break')

    def st_continue(self):
        self.next()
        return N('continue')

    def st_begin(self):
        self.next()
        if self.accept_kw('tran', 'transaction'):
            name = self.tran_name()
            if self.accept_kw('with'):
                self.expect_kw('mark')
                if self.peek().kind == 'str':
                    self.next()
            return N('begin_tran', name=name)
        if self.accept_kw('try'):
            body = self.stmts_until('end')
            self.expect_kw('end')
            self.expect_kw('try')
            self.expect_kw('begin')
            self.expect_kw('catch')
            handler = self.stmts_until('end')
            self.expect_kw('end')
            self.expect_kw('catch')
            return N('try', body=body, handler=handler)
        if self.is_kw('distributed'):
            self.fail()
        body = self.stmts_until('end')
        self.expect_kw('end')
        return N('block', body=body)

    def stmts_until(self, word):
        body = []
        while not self.is_kw(word):
            if self.peek().kind == 'eof':
                self.fail()
            if self.accept_op(';'):
                continue
            body.append(self.statement())
        return body

    def tran_name(self):
        t = self.peek()
        if t.kind in ('qname', 'var') or (t.kind == 'name' and t.value.lower() not in RESERVED):
            self.next()
            return t.value
        return None

    def st_commit(self):
        self.next()
        self.accept_kw('tran', 'transaction', 'work')
        return N('commit', name=self.tran_name())

    def st_rollback(self):
        self.next()
        self.accept_kw('tran', 'transaction', 'work')
        return N('rollback', name=self.tran_name())

    def st_save(self):
        self.next()
        self.expect_kw('tran', 'transaction')
        name = self.tran_name()
        if name is None:
            self.fail()
        return N('save', name=name)

    def st_print(self):
        self.next()
        return N('print', e=self.expr())

    def st_raiserror(self):
        self.next()
        self.expect_op('(')
        args = [self.expr()]
        while self.accept_op(','):
            args.append(self.expr())
        self.expect_op(')')
        opts = []
        if self.accept_kw('with'):
            opts.append(self.ident(True).lower())
            while self.accept_op(','):
                opts.append(self.ident(True).lower())
        if len(args) < 3:
            self.fail()
        return N('raiserror', args=args, opts=opts)

    def st_throw(self):
        self.next()
        if self.peek().kind in ('eof',) or self.is_op(';') or self.is_kw('end'):
            return N('throw', args=[])
        args = [self.expr()]
        while self.accept_op(','):
            args.append(self.expr())
        if len(args) != 3:
            self.fail()
        return N('throw', args=args)

    def st_waitfor(self):
        self.next()
        kind = self.expect_kw('delay', 'time')
        return N('waitfor', mode=kind, e=self.expr())

    def st_use(self):
        self.next()
        return N('use', db=self.ident(True))

    def st_return(self):
        self.next()
        e = None
        if not (self.peek().kind == 'eof' or self.is_op(';') or self.is_kw('end', 'else') or
                (self.peek().kind == 'name' and self.peek().value.lower() in RESERVED and
                 not self.is_kw('case', 'null', 'not', 'exists'))):
            e = self.expr()
        return N('return', e=e)

    def st_exec(self):
        self.next()
        ret = None
        if self.peek().kind == 'var' and self.is_op('=', k=1):
            ret = self.next().value
            self.next()
        if self.accept_op('('):
            e = self.expr()
            self.expect_op(')')
            return N('exec_dyn', e=e)
        name = self.multipart()
        args = []
        if not (self.peek().kind == 'eof' or self.is_op(';') or (
                self.peek().kind == 'name' and self.peek().value.lower() in RESERVED and
                not self.is_kw('null'))):
            while True:
                pname = None
                if self.peek().kind == 'var' and self.is_op('=', k=1):
                    pname = self.next().value
                    self.next()
                if self.accept_kw('default'):
                    e = N('default')
                else:
                    e = self.expr()
                out = bool(self.accept_kw('output', 'out'))
                args.append((pname, e, out))
                if not self.accept_op(','):
                    break
        return N('exec', name=name, args=args, ret=ret)

    st_execute = st_exec

    def st_go(self):
        self.next()
        return N('block', body=[])

    # -- expressions
    def expr(self):
        return self.or_expr()

    def or_expr(self):
        e = self.and_expr()
        while self.accept_kw('or'):
            e = N('or', a=e, b=self.and_expr())
        return e

    def and_expr(self):
        e = self.not_expr()
        while self.accept_kw('and'):
            e = N('and', a=e, b=self.not_expr())
        return e

    def not_expr(self):
        if self.accept_kw('not'):
            return N('not', a=self.not_expr())
        return self.predicate()

    def predicate(self):
        if self.accept_kw('exists'):
            self.expect_op('(')
            q = self.query()
            self.expect_op(')')
            return N('exists', q=q)
        e = self.add_expr()
        while True:
            op = self.accept_op('=', '<>', '!=', '<', '>', '<=', '>=', '!<', '!>')
            if op:
                op = {'!=': '<>', '!<': '>=', '!>': '<='}.get(op, op)
                if self.is_kw('all', 'any', 'some'):
                    self.fail()
                e = N('cmp', op=op, a=e, b=self.add_expr())
                continue
            neg = False
            if self.is_kw('not') and self.is_kw('in', 'like', 'between', k=1):
                self.next()
                neg = True
            if self.accept_kw('is'):
                neg = bool(self.accept_kw('not'))
                self.expect_kw('null')
                e = N('isnull', a=e, neg=neg)
            elif self.accept_kw('between'):
                lo = self.add_expr()
                self.expect_kw('and')
                e = N('between', a=e, lo=lo, hi=self.add_expr(), neg=neg)
            elif self.accept_kw('in'):
                self.expect_op('(')
                if self.is_kw('select', 'with'):
                    q = self.query()
                    self.expect_op(')')
                    e = N('in', a=e, items=None, q=q, neg=neg)
                else:
                    items = [self.expr()]
                    while self.accept_op(','):
                        items.append(self.expr())
                    self.expect_op(')')
                    e = N('in', a=e, items=items, q=None, neg=neg)
            elif self.accept_kw('like'):
                pat = self.add_expr()
                esc = self.add_expr() if self.accept_kw('escape') else None
                e = N('like', a=e, pat=pat, neg=neg, esc=esc)
            else:
                return e

    def add_expr(self):
        e = self.mul_expr()
        while True:
            op = self.accept_op('+', '-', '&', '|', '^')
            if not op:
                return e
            e = N('bin', op=op, a=e, b=self.mul_expr())

    def mul_expr(self):
        e = self.unary()
        while True:
            op = self.accept_op('*', '/', '%')
            if not op:
                return e
            e = N('bin', op=op, a=e, b=self.unary())

    def unary(self):
        if self.accept_op('-'):
            e = self.unary()
            if e.kind == 'lit' and e.value is not None and e.col.type in ('int', 'numeric',
                                                                            'float', 'bigint'):
                v = -e.value
                col = e.col
                if col.type == 'numeric' and col.scale == 0 and v == -2 ** 31:
                    col, v = Column(type='int'), int(v)
                return N('lit', col=col, value=v)
            return N('neg', a=e)
        if self.accept_op('+'):
            return self.unary()
        if self.accept_op('~'):
            return N('bitnot', a=self.unary())
        e = self.primary()
        while self.accept_kw('collate'):
            self.ident(True)
        return e

    def primary(self):
        if self.peek().kind == 'eof':
            self.fail()
        t = self.next()
        k = t.kind
        if k == 'num':
            col, v = literal_number_type(t.value)
            return N('lit', col=col, value=v)
        if k == 'str':
            return N('lit', col=Column(type='varchar', length=max(len(t.value), 1)),
                     value=t.value)
        if k == 'nstr':
            return N('lit', col=Column(type='nvarchar', length=max(len(t.value), 1)),
                     value=t.value)
        if k == 'hex':
            return N('lit', col=Column(type='varbinary', length=max(len(t.value), 1)),
                     value=t.value)
        if k == 'var':
            return N('var', name=t.value)
        if k == 'gvar':
            return N('gvar', name=t.value.lower())
        if k == 'op' and t.value == '(':
            if self.is_kw('select', 'with'):
                q = self.query()
                self.expect_op(')')
                return N('subq', q=q)
            e = self.expr()
            self.expect_op(')')
            return e
        if k == 'name':
            w = t.value.lower()
            if w == 'null':
                return N('lit', col=Column(type='int'), value=None)
            if w == 'case':
                return self.case_expr()
            if w in ('cast', 'try_cast') and self.is_op('('):
                self.next()
                e = self.expr()
                self.expect_kw('as')
                col = self.type_spec(True)
                self.expect_op(')')
                return N('cast', e=e, col=col, style=None, try_=w == 'try_cast')
            if w in ('convert', 'try_convert') and self.is_op('('):
                self.next()
                col = self.type_spec(True)
                self.expect_op(',')
                e = self.expr()
                style = self.expr() if self.accept_op(',') else None
                self.expect_op(')')
                return N('cast', e=e, col=col, style=style, try_=w == 'try_convert')
            if w in RESERVED and w not in ('left', 'right') or \
                    w in ('left', 'right') and not self.is_op('('):
                raise syntax_error(t.text, t.line)
        if k in ('name', 'qname'):
            parts = [t.value]
            while self.is_op('.') and not self.is_op('*', k=1):
                self.next()
                if self.is_op('.'):
                    parts.append('')
                    continue
                parts.append(self.ident(True))
            if self.is_op('(') and len(parts) >= 2 and parts[-1].lower() == 'pathname':
                # The method of a FILESTREAM column: col.PathName().
                self.next()
                self.expect_op(')')
                return N('func', name='pathname', args=[N('col', parts=parts[:-1])], distinct=False,
                         star=False, over=None)
            if self.is_op('(') and k == 'name':
                self.next()
                return self.func_call(parts)
            return N('col', parts=parts)
        raise syntax_error(t.text, t.line)

    def func_call(self, parts):
        name = parts[-1].lower()
        args, distinct, star = [], False, False
        if name in ('dateadd', 'datediff', 'datepart', 'datename', 'datediff_big', 'datetrunc'):
            unit = self.ident(True).lower()
            args.append(N('lit', col=Column(type='varchar', length=len(unit)), value=unit))
            self.expect_op(',')
        if self.accept_op('*'):
            star = True
        elif not self.is_op(')'):
            if self.accept_kw('distinct'):
                distinct = True
            else:
                self.accept_kw('all')
            args.append(self.expr())
            while self.accept_op(','):
                args.append(self.expr())
        self.expect_op(')')
        f = N('func', name=name, args=args, distinct=distinct, star=star, over=None)
        if self.accept_kw('over'):
            self.expect_op('(')
            part, order = [], []
            if self.accept_kw('partition'):
                self.expect_kw('by')
                part = [self.expr()]
                while self.accept_op(','):
                    part.append(self.expr())
            if self.accept_kw('order'):
                self.expect_kw('by')
                order = self.order_list()
            self.expect_op(')')
            f.over = (part, order)
        return f

    def case_expr(self):
        operand = None
        if not self.is_kw('when'):
            operand = self.expr()
        whens = []
        while self.accept_kw('when'):
            c = self.expr()
            self.expect_kw('then')
            whens.append((c, self.expr()))
        if not whens:
            self.fail()
        other = self.expr() if self.accept_kw('else') else None
        self.expect_kw('end')
        return N('case', operand=operand, whens=whens, other=other)


def parse_batch(sql):
    return Parser(sql).batch()


# Long multi-row INSERT ... VALUES texts, as array DML and the bulk loader execute them
# again and again with other parameter values: parsed once. Executing such a statement
# reads its tree and changes nothing in it.
_INSERTS = {}
_INSERTS_KEPT = 16


def parse_batch_cached(sql):
    stmts = _INSERTS.get(sql)
    if stmts is not None:
        return stmts
    stmts = parse_batch(sql)
    if len(sql) > 1000 and stmts and all(st.kind == 'insert' and st.rows is not None and not st.output
                                         for st in stmts):
        if len(_INSERTS) >= _INSERTS_KEPT:
            _INSERTS.clear()
        _INSERTS[sql] = stmts
    return stmts
