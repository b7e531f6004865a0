// The recursive-descent parser: Jinja2's expression grammar (conditional, or, and, not, comparisons,
// + -, ~, * / // %, **, unary, filters and tests, postfix) and its statements, building the tree of
// jinja/ast.hpp with interned names.
#include "jinja/parser.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "jinja/lexer.hpp"

namespace mervel::jinja::detail {

namespace {

// Error payload thrown by fail and caught only in parse, which turns it into a SyntaxError; offset
// indexes the normalised source held in program_->source.
struct Fail {
    std::uint32_t offset;
    std::string message;
};

// Python's repr of a string, for messages.
std::string repr(std::string_view s) {
    // Double quotes are chosen only when the text has a single quote and no double quote, and
    // nothing is escaped: it's gives "it's", while a'b"c gives 'a'b"c'.
    if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) return "\"" + std::string(s) + "\"";
    return "'" + std::string(s) + "'";
}

// Holds the whole token vector with a cursor into it. It builds statements and expressions
// directly into program_, and keeps two stacks of open tags so that error messages can name what
// was still unclosed.
class Parser {
public:
    // Interning these names before any template name is read lets scan_special_reads compare Name
    // nodes against the sym_* fields while parsing.
    Parser(std::shared_ptr<Program> program, std::vector<Token> tokens)
        : program_(std::move(program)), tokens_(std::move(tokens)) {
        program_->sym_loop = intern("loop");
        program_->sym_caller = intern("caller");
        program_->sym_varargs = intern("varargs");
        program_->sym_kwargs = intern("kwargs");
        program_->sym_self = intern("self");
        program_->sym_super = intern("super");
    }

    // With no end tags, the top-level subparse stops only at Eof, so any block tag at this level
    // goes to parse_statement.
    void run() { program_->body = subparse({}); }

private:
    // ---- token stream ----
    const Token& cur() const { return tokens_[pos_]; }
    // Peeks one token ahead, but on the last token it returns that token again rather than reading
    // past the vector. Like cur, it assumes tokens_ is non-empty.
    const Token& look() const { return tokens_[pos_ + 1 < tokens_.size() ? pos_ + 1 : pos_]; }
    // Returns the current token and advances, but never past the last one, so repeated calls at
    // the end keep returning it. Loops stop through at_eof or an expect_* failure, not through
    // this.
    const Token& next() {
        const Token& t = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }
    bool at_eof() const { return cur().kind == Tok::Eof; }

    // Being [[noreturn]] lets callers such as target_from and parse_primary end without a return
    // after their last fail call.
    [[noreturn]] void fail(std::uint32_t offset, std::string message) { throw Fail{offset, std::move(message)}; }

    // Raises Jinja2's expect() error for `what` (a description such as "end of print statement").
    [[noreturn]] void fail_expected(std::string_view what) {
        // At Eof the message says the template ended. For example, fail_expected("name") gives
        // "unexpected end of template, expected 'name'.".
        if (at_eof()) fail(cur().offset, "unexpected end of template, expected " + repr(what) + ".");
        fail(cur().offset, "expected token " + repr(what) + ", got " + repr(describe(cur())));
    }

    // Returns a reference into tokens_. It stays valid because the vector is never modified after
    // construction.
    const Token& expect_op(std::string_view op) {
        if (!cur().is_op(op)) fail_expected(op);
        return next();
    }
    const Token& expect_name() {
        if (cur().kind != Tok::Name) fail_expected("name");
        return next();
    }
    void expect_keyword(std::string_view word) {
        if (!cur().is_name(word)) fail_expected(word);
        next();
    }
    void expect_block_end() {
        if (cur().kind != Tok::BlockEnd) fail_expected("end of statement block");
        next();
    }
    bool skip_op(std::string_view op) {
        if (!cur().is_op(op)) return false;
        next();
        return true;
    }
    bool skip_name(std::string_view word) {
        if (!cur().is_name(word)) return false;
        next();
        return true;
    }

    // A symbol id is its index in program_->symbols, and symbol_ids_ deduplicates by text. On an
    // empty table, intern("x") returns 0 and pushes "x"; a second intern("x") finds the map entry
    // and returns 0 without pushing.
    Symbol intern(std::string_view name) {
        auto it = symbol_ids_.find(std::string(name));
        if (it != symbol_ids_.end()) return it->second;
        auto id = static_cast<Symbol>(program_->symbols.size());
        program_->symbols.emplace_back(name);
        symbol_ids_.emplace(std::string(name), id);
        return id;
    }

    // RAII nesting counter used by subparse, parse_expression, not, unary signs and else branches.
    // Going past max_parse_depth throws Fail, which bounds recursion on deeply nested input; the
    // destructor decrements the counter as each level returns.
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser, std::uint32_t offset) : p(parser) {
            if (++p.depth_ > max_parse_depth) {
                p.fail(offset, "too many nested expressions or blocks (limit " + std::to_string(max_parse_depth) + ")");
            }
        }
        ~DepthGuard() { --p.depth_; }
    };

    static ExprPtr make(ExprKind kind, std::uint32_t offset) { return std::make_unique<Expr>(kind, offset); }

    // ---- statements ----

    using EndTags = std::vector<std::string_view>;

    // Only Name tokens can match, and they must match exactly. The caller has already consumed the
    // BlockBegin before this check.
    bool at_end_tag(const EndTags& ends) const {
        if (cur().kind != Tok::Name) return false;
        for (auto e : ends) {
            if (cur().text == e) return true;
        }
        return false;
    }

    // Joins quoted alternatives for messages: {"endfor", "else"} becomes 'endfor' or 'else'.
    std::string looking_for(const EndTags& ends) const {
        std::string out;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            if (i) out += " or ";
            out += repr(ends[i]);
        }
        return out;
    }

    // A null tag_name means the template ended. For {% if %}{% for %}{% endif %}, endif is not a
    // known tag, so it lands here. It appears in the if's end list further down end_stack_, giving
    // the nesting-mistake text, which then reports 'endfor' or 'else' from the innermost list.
    [[noreturn]] void fail_unknown(const std::string* tag_name, std::uint32_t offset) {
        std::string message = tag_name ? "Encountered unknown tag " + repr(*tag_name) + "." : "Unexpected end of template.";
        if (!end_stack_.empty()) {
            bool expected_somewhere = false;
            if (tag_name) {
                for (const auto& ends : end_stack_) {
                    for (auto e : ends) {
                        if (e == *tag_name) expected_somewhere = true;
                    }
                }
            }
            if (expected_somewhere) {
                message += " You probably made a nesting mistake. Jinja is expecting this tag, but currently looking for " +
                           looking_for(end_stack_.back()) + ".";
            } else {
                message += " Jinja was looking for the following tags: " + looking_for(end_stack_.back()) + ".";
            }
        }
        // tag_stack_ holds the tags whose statements are being parsed, so its last entry is the
        // innermost unclosed statement.
        if (!tag_stack_.empty()) message += " The innermost block that needs to be closed is " + repr(tag_stack_.back()) + ".";
        fail(offset, message);
    }

    // Statements up to one of `ends` (left as the current token) or the end of the template.
    Body subparse(const EndTags& ends) {
        // One guard per nested body, so deeply nested blocks count toward the same limit as nested
        // expressions.
        DepthGuard guard(*this, cur().offset);
        Body body;
        // The ends list is pushed only when it is non-empty, and it is popped on both exits (end
        // tag found or Eof), so the top-level call never touches end_stack_.
        if (!ends.empty()) end_stack_.push_back(ends);
        while (!at_eof()) {
            const Token& t = cur();
            if (t.kind == Tok::Text) {
                auto s = std::make_unique<Stmt>(StmtKind::Text, t.offset);
                s->text = std::string(t.text);
                body.push_back(std::move(s));
                next();
            } else if (t.kind == Tok::VariableBegin) {
                next();
                auto s = std::make_unique<Stmt>(StmtKind::Print, t.offset);
                // The arguments allow a bare comma list, so {{ a, b }} prints a Tuple. Because
                // explicit_parentheses is false, an empty {{ }} fails with "Expected an
                // expression".
                s->expr = parse_tuple(false, true, {}, false);
                if (cur().kind != Tok::VariableEnd) fail_expected("end of print statement");
                next();
                body.push_back(std::move(s));
            } else if (t.kind == Tok::BlockBegin) {
                next();
                // The end tag's name is left as the current token, so statements, parse_for or
                // parse_if can read which end tag stopped the body.
                if (!ends.empty() && at_end_tag(ends)) {
                    end_stack_.pop_back();
                    return body;
                }
                body.push_back(parse_statement());
                expect_block_end();
            } else {
                // Any other token kind at statement level, such as a stray VariableEnd or
                // BlockEnd, is rejected here.
                fail(t.offset, "unexpected " + repr(describe(t)));
            }
        }
        // Reaching Eof returns normally. statements is what reports a missing end tag.
        if (!ends.empty()) end_stack_.pop_back();
        return body;
    }

    // parse_statements of Jinja2: block end of the opening tag, the body, and the closing tag name.
    Body statements(const EndTags& ends, bool drop_needle) {
        // An optional colon after the header, as in {% for x in y: %}, is dropped before the block
        // end is required.
        skip_op(":");
        expect_block_end();
        // subparse pops its ends when it hits Eof. Restoring the entry state and re-adding this
        // statement's ends makes the message read, for example, "Unexpected end of template. Jinja
        // was looking for the following tags: 'endfor' or 'else'.".
        auto saved_stack = end_stack_;
        Body body = subparse(ends);
        if (at_eof()) {
            end_stack_ = saved_stack;
            end_stack_.push_back(ends);
            fail_unknown(nullptr, cur().offset);
        }
        // With drop_needle false, the end tag name stays current for the caller, which consumes it
        // with next() to tell else or elif from the final end tag.
        if (drop_needle) next();
        return body;
    }

    StmtPtr parse_statement() {
        const Token& t = cur();
        // Block tags must start with a name; {% 1 %} fails here.
        if (t.kind != Tok::Name) fail(t.offset, "tag name expected");
        std::string tag(t.text);
        std::uint32_t offset = t.offset;
        // End tags such as endfor that appear where they are not expected are absent from this
        // set. They therefore go through fail_unknown, which explains the nesting.
        static const std::unordered_set<std::string_view> known = {
            "for", "if", "block", "extends", "print", "macro", "include", "from", "import", "set", "with", "autoescape", "call", "filter"};
        if (!known.contains(tag)) fail_unknown(&tag, offset);
        // Pushed before the tag's parser runs, so failures inside it name this tag as the
        // innermost open block. It is popped only on success, since a Fail abandons the whole
        // parse.
        tag_stack_.push_back(tag);
        next();
        StmtPtr s;
        if (tag == "for") s = parse_for(offset);
        else if (tag == "if") s = parse_if(offset);
        else if (tag == "block") s = parse_block(offset);
        else if (tag == "print") {
            s = std::make_unique<Stmt>(StmtKind::Print, offset);
            s->expr = parse_tuple(false, true, {}, false);
        } else if (tag == "macro") s = parse_macro(offset);
        else if (tag == "set") s = parse_set(offset);
        else if (tag == "with") s = parse_with(offset);
        else if (tag == "autoescape") {
            // autoescape becomes a Scope node: the expression after the tag, then the body up to
            // endautoescape.
            s = std::make_unique<Stmt>(StmtKind::Scope, offset);
            s->expr = parse_expression(true);
            s->body = statements({"endautoescape"}, true);
        } else if (tag == "call") s = parse_call_block(offset);
        else if (tag == "filter") {
            s = std::make_unique<Stmt>(StmtKind::FilterBlock, offset);
            // A BlockInput node stands in for the rendered body. start_inline is true because the
            // first filter name follows the tag with no "|": {% filter upper|trim %} gives
            // trim(upper(BlockInput)).
            s->expr = parse_filter(make(ExprKind::BlockInput, offset), true);
            s->body = statements({"endfilter"}, true);
        } else s = parse_template_reference(tag, offset);
        tag_stack_.pop_back();
        return s;
    }

    StmtPtr parse_for(std::uint32_t offset) {
        auto s = std::make_unique<Stmt>(StmtKind::For, offset);
        // The loop target allows unparenthesised tuples. Listing "in" as an extra end stops "for
        // a, b in ..." before the keyword.
        s->target = parse_assign_target(true, false, false, {"in"});
        expect_keyword("in");
        // Conditional expressions are off here, so a trailing "if" becomes the loop filter rather
        // than an inline if. The word recursive also ends a tuple iterable.
        s->expr = parse_tuple(false, false, {"recursive"}, false);
        if (skip_name("if")) s->filter = parse_expression(true);
        s->recursive = skip_name("recursive");
        s->body = statements({"endfor", "else"}, false);
        // statements left the end tag current; next() consumes it. Its text is endfor or else,
        // since subparse returns only on those or at Eof, which statements rejects.
        if (next().text == "else") {
            s->has_else = true;
            s->else_body = statements({"endfor"}, true);
        }
        return s;
    }

    StmtPtr parse_if(std::uint32_t offset) {
        auto s = std::make_unique<Stmt>(StmtKind::If, offset);
        while (true) {
            // Each elif adds one condition and one body to the same If node, so conditions and
            // bodies always have equal length. An else body is kept separately.
            s->conditions.push_back(parse_tuple(false, false, {}, false));
            s->bodies.push_back(statements({"elif", "else", "endif"}, false));
            const Token& t = next();
            if (t.text == "elif") continue;
            if (t.text == "else") {
                s->has_else = true;
                s->else_body = statements({"endif"}, true);
            }
            break;
        }
        return s;
    }

    StmtPtr parse_block(std::uint32_t offset) {
        auto s = std::make_unique<Stmt>(StmtKind::Block, offset);
        // The block name is stored as text; scoped and required are consumed without being
        // recorded.
        s->text = std::string(expect_name().text);
        skip_name("scoped");
        skip_name("required");
        // A name such as my-block reaches here as the name my followed by the operator "-", so a
        // "-" right after the name gets this dedicated message.
        if (cur().is_op("-")) {
            fail(cur().offset, "Block names in Jinja have to be valid Python identifiers and may not contain hyphens, use an underscore instead.");
        }
        s->body = statements({"endblock"}, true);
        // A repeated name after endblock, as in {% endblock content %}, is skipped only if it
        // matches exactly. Any other token is left for the caller's expect_block_end.
        skip_name(s->text);
        return s;
    }

    // Defaults belong to the trailing parameters, so defaults.size() never exceeds names.size().
    // (a, b=1, c=2) gives names [a, b, c] and defaults [1, 2], while (a=1, b) fails at b.
    void parse_signature(MacroParams& params) {
        expect_op("(");
        while (!cur().is_op(")")) {
            if (!params.names.empty()) expect_op(",");
            const Token& name = expect_name();
            params.names.push_back(intern(name.text));
            if (skip_op("=")) {
                params.defaults.push_back(parse_expression(true));
            } else if (!params.defaults.empty()) {
                fail(name.offset, "non-default argument follows default argument");
            }
        }
        expect_op(")");
    }

    // Which of caller/varargs/kwargs a macro body reads (Jinja2 passes only those).
    void scan_special_reads(MacroParams& params, const Body& body) {
        // std::function allows the lambda to recurse. It visits Name nodes inside items and every
        // call argument, setting a flag when the symbol is caller, varargs or kwargs.
        std::function<void(const Expr*)> expr = [&](const Expr* e) {
            if (!e) return;
            if (e->kind == ExprKind::Name) {
                if (e->symbol == program_->sym_caller) params.reads_caller = true;
                if (e->symbol == program_->sym_varargs) params.reads_varargs = true;
                if (e->symbol == program_->sym_kwargs) params.reads_kwargs = true;
            }
            for (const auto& item : e->items) expr(item.get());
            for (const auto& a : e->call.positional) expr(a.get());
            for (const auto& a : e->call.keyword) expr(a.second.get());
            expr(e->call.star.get());
            expr(e->call.star_star.get());
        };
        std::function<void(const Body&)> stmts = [&](const Body& b) {
            for (const auto& s : b) {
                // For a nested macro, only its default expressions are visited, not its body.
                if (s->kind == StmtKind::Macro) {
                    for (const auto& d : s->params.defaults) expr(d.get());
                    continue;
                }
                expr(s->expr.get());
                expr(s->filter.get());
                for (const auto& c : s->conditions) expr(c.get());
                for (const auto& v : s->values) expr(v.get());
                for (const auto& d : s->params.defaults) expr(d.get());
                for (const auto& bb : s->bodies) stmts(bb);
                stmts(s->body);
                stmts(s->else_body);
            }
        };
        stmts(body);
    }

    StmtPtr parse_macro(std::uint32_t offset) {
        auto s = std::make_unique<Stmt>(StmtKind::Macro, offset);
        const Token& name = expect_name();
        s->text = std::string(name.text);
        s->symbol = intern(name.text);
        parse_signature(s->params);
        s->body = statements({"endmacro"}, true);
        // The scan runs after the body is complete, so the flags reflect every statement inside
        // it.
        scan_special_reads(s->params, s->body);
        return s;
    }

    StmtPtr parse_call_block(std::uint32_t offset) {
        auto s = std::make_unique<Stmt>(StmtKind::CallBlock, offset);
        // An optional parameter list comes before the call, as in {% call(user) list_users() %},
        // and these parameters get their own read flags.
        if (cur().is_op("(")) parse_signature(s->params);
        std::uint32_t call_offset = cur().offset;
        s->expr = parse_expression(true);
        // Only the top node is checked. {% call foo %} and {% call foo()|upper %} both fail, the
        // latter because its top node is a Filter.
        if (s->expr->kind != ExprKind::Call) fail(call_offset, "expected call");
        s->body = statements({"endcall"}, true);
        scan_special_reads(s->params, s->body);
        return s;
    }

    StmtPtr parse_set(std::uint32_t offset) {
        // Namespace attribute targets like ns.x are allowed here. If "=" follows, this is an
        // inline Set; otherwise it is a SetBlock capturing the body, optionally through filters as
        // in {% set x | upper %}.
        Target target = parse_assign_target(true, false, true, {});
        if (skip_op("=")) {
            auto s = std::make_unique<Stmt>(StmtKind::Set, offset);
            s->target = std::move(target);
            s->expr = parse_tuple(false, true, {}, false);
            return s;
        }
        auto s = std::make_unique<Stmt>(StmtKind::SetBlock, offset);
        s->target = std::move(target);
        if (cur().is_op("|")) s->expr = parse_filter(make(ExprKind::BlockInput, cur().offset), false);
        s->body = statements({"endset"}, true);
        return s;
    }

    StmtPtr parse_with(std::uint32_t offset) {
        auto s = std::make_unique<Stmt>(StmtKind::With, offset);
        // Pairs are read until the block end: {% with a = 1, b = 2 %} gives targets [a, b] and
        // values [1, 2]. An empty {% with %} gives neither.
        while (cur().kind != Tok::BlockEnd) {
            if (!s->targets.empty()) expect_op(",");
            s->targets.push_back(parse_assign_target(true, false, false, {}));
            expect_op("=");
            s->values.push_back(parse_expression(true));
        }
        s->body = statements({"endwith"}, true);
        return s;
    }

    // Both tokens are consumed only when "context" follows, and the choice of with or without is
    // not recorded.
    void skip_context_modifier() {
        if ((cur().is_name("with") || cur().is_name("without")) && look().is_name("context")) {
            next();
            next();
        }
    }

    StmtPtr parse_template_reference(const std::string& tag, std::uint32_t offset) {
        // parse_statement sends only extends, include, import and from here, so FromImport can be
        // the fallback.
        StmtKind kind = tag == "extends" ? StmtKind::Extends
                        : tag == "include" ? StmtKind::Include
                        : tag == "import"  ? StmtKind::Import
                                           : StmtKind::FromImport;
        auto s = std::make_unique<Stmt>(kind, offset);
        s->expr = parse_expression(true);
        if (kind == StmtKind::Include) {
            // "ignore missing" is consumed as a pair and not recorded in the node.
            if (cur().is_name("ignore") && look().is_name("missing")) {
                next();
                next();
            }
            skip_context_modifier();
        } else if (kind == StmtKind::Import) {
            expect_keyword("as");
            // import ... as stores only the alias symbol in target.
            s->target.symbol = intern(expect_name().text);
            skip_context_modifier();
        } else if (kind == StmtKind::FromImport) {
            expect_keyword("import");
            bool first = true;
            // Imported names are separated by commas, a trailing comma is allowed, and a context
            // modifier ends the list. {% from 'f' import a, b as c, with context %} gives targets
            // [a, c].
            while (cur().kind != Tok::BlockEnd) {
                if ((cur().is_name("with") || cur().is_name("without")) && look().is_name("context")) {
                    skip_context_modifier();
                    break;
                }
                if (!first) {
                    expect_op(",");
                    if (cur().kind == Tok::BlockEnd) break;
                    // After a comma, a context modifier re-enters the loop, where the check above
                    // consumes it and breaks.
                    if ((cur().is_name("with") || cur().is_name("without")) && look().is_name("context")) continue;
                }
                first = false;
                Target t;
                t.offset = cur().offset;
                t.symbol = intern(expect_name().text);
                if (skip_name("as")) t.symbol = intern(expect_name().text);
                s->targets.push_back(std::move(t));
            }
        }
        return s;
    }

    // ---- assignment targets ----

    Target target_from(const Expr& e) {
        Target t;
        t.offset = e.offset;
        if (e.kind == ExprKind::Name) {
            t.kind = Target::Kind::Name;
            t.symbol = e.symbol;
            return t;
        }
        if (e.kind == ExprKind::Tuple) {
            t.kind = Target::Kind::Tuple;
            for (const auto& item : e.items) t.items.push_back(target_from(*item));
            return t;
        }
        std::string what = e.kind == ExprKind::Const ? "const" : e.kind == ExprKind::List ? "list" : "expression";
        fail(e.offset, "can't assign to " + repr(what));
    }

    Target parse_assign_target(bool with_tuple, bool name_only, bool with_namespace, const EndTags& extra_end) {
        // A name followed by "." is read as a namespace attribute target: for ns.count, both
        // tokens and the attribute name are consumed without parsing an expression.
        if (with_namespace && cur().kind == Tok::Name && look().is_op(".")) {
            Target t;
            t.kind = Target::Kind::Attr;
            t.offset = cur().offset;
            t.symbol = intern(next().text);
            next();
            t.attr = std::string(expect_name().text);
            return t;
        }
        if (name_only) {
            Target t;
            t.offset = cur().offset;
            t.symbol = intern(expect_name().text);
            return t;
        }
        // Targets are parsed as primaries only, with no postfix, operators or filters. with_tuple
        // also accepts "a, b" without parentheses.
        ExprPtr e = with_tuple ? parse_tuple(true, true, extra_end, false) : parse_primary();
        return target_from(*e);
    }

    // ---- expressions ----

    bool is_tuple_end(const EndTags& extra_end) const {
        // A tuple ends at }}, %}, ")" or a listed keyword name. This check is what permits
        // trailing commas and empty parentheses.
        const Token& t = cur();
        if (t.kind == Tok::VariableEnd || t.kind == Tok::BlockEnd || t.is_op(")")) return true;
        if (t.kind == Tok::Name) {
            for (auto e : extra_end) {
                if (t.text == e) return true;
            }
        }
        return false;
    }

    // The single item is returned unwrapped unless a comma was seen. In {{ a, }}: a is read, the
    // comma sets is_tuple, the loop consumes the comma, VariableEnd ends it, and the result is a
    // one-item Tuple. "(" ")" yields an empty Tuple only because explicit_parentheses is true.
    ExprPtr parse_tuple(bool simplified, bool with_condexpr, const EndTags& extra_end, bool explicit_parentheses) {
        std::uint32_t offset = cur().offset;
        std::vector<ExprPtr> items;
        bool is_tuple = false;
        while (true) {
            if (!items.empty()) expect_op(",");
            if (is_tuple_end(extra_end)) break;
            items.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
            if (cur().is_op(",")) is_tuple = true;
            else break;
        }
        if (!is_tuple) {
            if (!items.empty()) return std::move(items[0]);
            if (!explicit_parentheses) fail(cur().offset, "Expected an expression, got " + repr(describe(cur())));
        }
        auto t = make(ExprKind::Tuple, offset);
        t->items = std::move(items);
        return t;
    }

    // Nested sub-expressions (parenthesised, list and dict items, arguments, subscripts) enter
    // through here, so this guard counts their depth.
    ExprPtr parse_expression(bool with_condexpr) {
        DepthGuard guard(*this, cur().offset);
        return with_condexpr ? parse_condexpr() : parse_or();
    }

    // Builds items as [condition, true value, else value or null]. Another trailing "if" wraps the
    // whole previous CondExpr as its true value. When there is no else, the runtime message is
    // prepared now, with the line computed by line_of from the source and the expression's start
    // offset.
    ExprPtr parse_condexpr() {
        std::uint32_t offset = cur().offset;
        ExprPtr expr1 = parse_or();
        while (skip_name("if")) {
            ExprPtr cond = parse_or();
            ExprPtr other;
            if (skip_name("else")) {
                // The else branch recurses into parse_condexpr directly rather than through
                // parse_expression, so it needs its own guard.
                DepthGuard guard(*this, cur().offset);
                other = parse_condexpr();
            }
            auto e = make(ExprKind::CondExpr, offset);
            if (!other) {
                e->message = "the inline if-expression on line " + std::to_string(line_of(program_->source, offset)) +
                             " evaluated to false and no else section was defined.";
            }
            e->items.push_back(std::move(cond));
            e->items.push_back(std::move(expr1));
            e->items.push_back(std::move(other));
            expr1 = std::move(e);
        }
        return expr1;
    }

    // The operator text goes in name and the operands in items[0] and items[1].
    ExprPtr binary(std::string op, ExprPtr left, ExprPtr right, std::uint32_t offset) {
        auto e = make(ExprKind::Binary, offset);
        e->name = std::move(op);
        e->items.push_back(std::move(left));
        e->items.push_back(std::move(right));
        return e;
    }

    // The loop makes it left-associative: a or b or c becomes or(or(a, b), c). Each node's offset
    // is the start of the leftmost operand.
    ExprPtr parse_or() {
        std::uint32_t offset = cur().offset;
        ExprPtr left = parse_and();
        while (skip_name("or")) left = binary("or", std::move(left), parse_and(), offset);
        return left;
    }

    ExprPtr parse_and() {
        std::uint32_t offset = cur().offset;
        ExprPtr left = parse_not();
        while (skip_name("and")) left = binary("and", std::move(left), parse_not(), offset);
        return left;
    }

    // Recursion nests repeated nots, and the operand is a comparison, so not a == b parses as not
    // (a == b).
    ExprPtr parse_not() {
        if (cur().is_name("not")) {
            DepthGuard guard(*this, cur().offset);
            auto e = make(ExprKind::Unary, next().offset);
            e->name = "not";
            e->items.push_back(parse_not());
            return e;
        }
        return parse_compare();
    }

    // A chain is collected into one Compare node, with items.size() always equal to ops.size() +
    // 1. a < b <= c gives items [a, b, c] and ops ["<", "<="]. With no comparison operator, the
    // operand is returned unwrapped.
    ExprPtr parse_compare() {
        std::uint32_t offset = cur().offset;
        ExprPtr expr = parse_math1();
        ExprPtr cmp;
        while (true) {
            std::string op;
            const Token& t = cur();
            if (t.kind == Tok::Operator && (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == "<=" ||
                                            t.text == ">" || t.text == ">=")) {
                op = std::string(t.text);
                next();
            } else if (t.is_name("in")) {
                op = "in";
                next();
            } else if (t.is_name("not") && look().is_name("in")) {
                op = "not in";
                next();
                next();
            } else {
                break;
            }
            if (!cmp) {
                cmp = make(ExprKind::Compare, offset);
                cmp->items.push_back(std::move(expr));
            }
            cmp->ops.push_back(op);
            cmp->items.push_back(parse_math1());
        }
        return cmp ? std::move(cmp) : std::move(expr);
    }

    // From loosest to tightest, the binary levels are + -, then ~, then * / // %, then **. So a +
    // b ~ c parses as a + (b ~ c).
    ExprPtr parse_math1() {
        std::uint32_t offset = cur().offset;
        ExprPtr left = parse_concat();
        while (cur().is_op("+") || cur().is_op("-")) {
            std::string op(next().text);
            left = binary(op, std::move(left), parse_concat(), offset);
        }
        return left;
    }

    ExprPtr parse_concat() {
        std::uint32_t offset = cur().offset;
        ExprPtr left = parse_math2();
        while (skip_op("~")) left = binary("~", std::move(left), parse_math2(), offset);
        return left;
    }

    ExprPtr parse_math2() {
        std::uint32_t offset = cur().offset;
        ExprPtr left = parse_pow();
        while (cur().is_op("*") || cur().is_op("/") || cur().is_op("//") || cur().is_op("%")) {
            std::string op(next().text);
            left = binary(op, std::move(left), parse_pow(), offset);
        }
        return left;
    }

    // The loop is left-associative, so 2**3**2 becomes (2**3)**2. Operands go through parse_unary,
    // so -2**2 becomes ** applied to Unary(-, 2) and 2.
    ExprPtr parse_pow() {
        std::uint32_t offset = cur().offset;
        ExprPtr left = parse_unary(true);
        while (skip_op("**")) left = binary("**", std::move(left), parse_unary(true), offset);
        return left;
    }

    // A sign's operand is parsed with filters off, and filters are applied afterwards to the
    // signed value: -x|abs becomes abs(Unary(-, x)). Postfix is applied after the sign, so -x.y
    // becomes (-x).y.
    ExprPtr parse_unary(bool with_filter) {
        std::uint32_t offset = cur().offset;
        ExprPtr node;
        if (cur().is_op("-") || cur().is_op("+")) {
            DepthGuard guard(*this, offset);
            node = make(ExprKind::Unary, offset);
            node->name = std::string(next().text);
            node->items.push_back(parse_unary(false));
        } else {
            node = parse_primary();
        }
        node = parse_postfix(std::move(node));
        if (with_filter) node = parse_filter_expr(std::move(node));
        return node;
    }

    // Underscores are dropped, and the prefix letter is lowercased with | 0x20. For 0x1F the base
    // is 16, the scan starts after the prefix, and 1 then F (15) give 1*16+15 = 31. A leading 0
    // with no prefix, as in 07, stays base 10.
    Value parse_integer(const Token& t) {
        std::string digits;
        for (char c : t.text) {
            if (c != '_') digits += c;
        }
        int base = 10;
        std::size_t start = 0;
        if (digits.size() > 1 && digits[0] == '0') {
            char p = static_cast<char>(digits[1] | 0x20);
            if (p == 'x') base = 16;
            else if (p == 'o') base = 8;
            else if (p == 'b') base = 2;
            if (base != 10) start = 2;
        }
        Int128 value = 0;
        for (std::size_t i = start; i < digits.size(); ++i) {
            char c = digits[i];
            int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            value = value * base + d;
            // The check runs after every digit, so a literal over int_max fails at the first digit
            // that crosses it.
            if (value > int_max) fail(t.offset, "integer literal too large");
        }
        return *Value::integer(value);
    }

    // Underscores are dropped before from_chars. On out-of-range, a negative exponent gives 0.0
    // and anything else gives HUGE_VAL: 1e-999 becomes 0.0 and 1e999 becomes infinity.
    Value parse_float(const Token& t) {
        std::string digits;
        for (char c : t.text) {
            if (c != '_') digits += c;
        }
        double d = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        if (r.ec == std::errc::result_out_of_range) d = digits.find("e-") != std::string::npos || digits.find("E-") != std::string::npos ? 0.0 : HUGE_VAL;
        return Value(d);
    }

    ExprPtr constant(Value v, std::uint32_t offset) {
        auto e = make(ExprKind::Const, offset);
        e->constant = std::move(v);
        return e;
    }

    // t is a reference into tokens_ and stays valid after next(). The lower- and capitalised true,
    // false and none spellings become constants, and any other name is interned.
    ExprPtr parse_primary() {
        const Token& t = cur();
        std::uint32_t offset = t.offset;
        switch (t.kind) {
        case Tok::Name: {
            next();
            if (t.text == "true" || t.text == "True") return constant(Value(true), offset);
            if (t.text == "false" || t.text == "False") return constant(Value(false), offset);
            if (t.text == "none" || t.text == "None") return constant(Value(), offset);
            auto e = make(ExprKind::Name, offset);
            e->symbol = intern(t.text);
            return e;
        }
        case Tok::String: {
            // Adjacent string tokens are joined into one constant: "a" "b" gives "ab".
            std::string s = next().value;
            while (cur().kind == Tok::String) s += next().value;
            return constant(Value(std::move(s)), offset);
        }
        case Tok::Integer: return constant(parse_integer(next()), offset);
        case Tok::Float: return constant(parse_float(next()), offset);
        case Tok::Operator:
            // With explicit_parentheses, () is an empty Tuple, (a) is a itself and (a,) is a
            // one-item Tuple.
            if (t.text == "(") {
                next();
                ExprPtr e = parse_tuple(false, true, {}, true);
                expect_op(")");
                return e;
            }
            // A trailing comma is allowed: in [1, 2,], after the comma the "]" ends the loop.
            if (t.text == "[") {
                next();
                auto e = make(ExprKind::List, offset);
                while (!cur().is_op("]")) {
                    if (!e->items.empty()) expect_op(",");
                    if (cur().is_op("]")) break;
                    e->items.push_back(parse_expression(true));
                }
                expect_op("]");
                return e;
            }
            // Keys and values alternate in items, so {'a': 1} gives ['a', 1] and the count is
            // always even.
            if (t.text == "{") {
                next();
                auto e = make(ExprKind::Dict, offset);
                while (!cur().is_op("}")) {
                    if (!e->items.empty()) expect_op(",");
                    if (cur().is_op("}")) break;
                    e->items.push_back(parse_expression(true));
                    expect_op(":");
                    e->items.push_back(parse_expression(true));
                }
                expect_op("}");
                return e;
            }
            break;
        default: break;
        }
        if (t.kind == Tok::Eof) fail(t.offset, "unexpected end of template, expected 'expression'.");
        fail(t.offset, "unexpected " + repr(describe(t)));
    }

    // Attribute, subscript and call suffixes chain left to right: a.b[0](x) gives
    // Call(Item(Attr(a, b), 0), x).
    ExprPtr parse_postfix(ExprPtr node) {
        while (true) {
            if (cur().is_op(".") || cur().is_op("[")) {
                node = parse_subscript(std::move(node));
            } else if (cur().is_op("(")) {
                node = parse_call(std::move(node));
            } else {
                return node;
            }
        }
    }

    // Loops over filters, tests and calls, so (x|f)(y) can be written as x|f(y) only when the "("
    // is not taken as filter arguments. A call after a test, as in x is t (y)... has already been
    // consumed by parse_test.
    ExprPtr parse_filter_expr(ExprPtr node) {
        while (true) {
            if (cur().is_op("|")) {
                node = parse_filter(std::move(node), false);
            } else if (cur().is_name("is")) {
                node = parse_test(std::move(node));
            } else if (cur().is_op("(")) {
                node = parse_call(std::move(node));
            } else {
                return node;
            }
        }
    }

    // The node's offset is the base value's offset. After a ".", a name yields Attr, while an
    // integer yields Item with an integer constant: x.0 becomes Item(x, 0).
    ExprPtr parse_subscript(ExprPtr node) {
        const Token& t = next();
        std::uint32_t offset = node->offset;
        if (t.text == ".") {
            const Token& attr = cur();
            if (attr.kind == Tok::Name) {
                next();
                auto e = make(ExprKind::Attr, offset);
                e->name = std::string(attr.text);
                e->items.push_back(std::move(node));
                return e;
            }
            if (attr.kind != Tok::Integer) fail(attr.offset, "expected name or number");
            next();
            auto e = make(ExprKind::Item, offset);
            e->items.push_back(std::move(node));
            e->items.push_back(constant(parse_integer(attr), attr.offset));
            return e;
        }
        // "["
        std::vector<ExprPtr> args;
        std::uint32_t args_offset = cur().offset;
        while (!cur().is_op("]")) {
            if (!args.empty()) expect_op(",");
            args.push_back(parse_subscribed());
        }
        expect_op("]");
        // A lone slice takes the base as its first item, giving [value, start, stop, step]. x[1:]
        // becomes Slice [x, 1, null, null]. Several arguments become a Tuple index: x[1, 2]
        // becomes Item(x, Tuple[1, 2]).
        if (args.size() == 1 && args[0]->kind == ExprKind::Slice) {
            args[0]->items.insert(args[0]->items.begin(), std::move(node));
            args[0]->offset = offset;
            return std::move(args[0]);
        }
        auto e = make(ExprKind::Item, offset);
        e->items.push_back(std::move(node));
        if (args.size() == 1) {
            e->items.push_back(std::move(args[0]));
        } else {
            if (args.empty()) fail(args_offset, "expected subscript expression");
            for (const auto& a : args) {
                if (a->kind == ExprKind::Slice) fail(a->offset, "a slice must be the whole subscript");
            }
            auto tuple = make(ExprKind::Tuple, args_offset);
            tuple->items = std::move(args);
            e->items.push_back(std::move(tuple));
        }
        return e;
    }

    // Returns a plain expression when no ":" follows it. Otherwise it builds three parts with null
    // for each missing bound. "::2" gives [null, null, 2], and "1:" gives [1, null, null].
    ExprPtr parse_subscribed() {
        std::uint32_t offset = cur().offset;
        std::vector<ExprPtr> parts;
        if (cur().is_op(":")) {
            next();
            parts.push_back(nullptr);
        } else {
            ExprPtr node = parse_expression(true);
            if (!cur().is_op(":")) return node;
            next();
            parts.push_back(std::move(node));
        }
        if (cur().is_op(":")) parts.push_back(nullptr);
        else if (!cur().is_op("]") && !cur().is_op(",")) parts.push_back(parse_expression(true));
        else parts.push_back(nullptr);
        if (cur().is_op(":")) {
            next();
            if (!cur().is_op("]") && !cur().is_op(",")) parts.push_back(parse_expression(true));
            else parts.push_back(nullptr);
        } else {
            parts.push_back(nullptr);
        }
        auto e = make(ExprKind::Slice, offset);
        e->items = std::move(parts);  // the sliced value is inserted in front by the caller
        return e;
    }

    // Enforces argument order: positional arguments, then keywords, with *args before **kwargs and
    // each at most once. f(a, b=1, *c, **d) passes, while f(b=1, a) or a second ** fails, with the
    // error reported at the "(". A trailing comma before ")" is accepted.
    void parse_call_args(CallArgs& call) {
        const Token& open = expect_op("(");
        std::uint32_t offset = open.offset;
        auto ensure = [&](bool ok) {
            if (!ok) fail(offset, "invalid syntax for function call expression");
        };
        bool require_comma = false;
        while (!cur().is_op(")")) {
            if (require_comma) {
                expect_op(",");
                if (cur().is_op(")")) break;
            }
            if (cur().is_op("*")) {
                ensure(!call.star && !call.star_star);
                next();
                call.star = parse_expression(true);
            } else if (cur().is_op("**")) {
                ensure(!call.star_star);
                next();
                call.star_star = parse_expression(true);
            } else if (cur().kind == Tok::Name && look().is_op("=")) {
                ensure(!call.star_star);
                std::string key(next().text);
                next();
                call.keyword.emplace_back(std::move(key), parse_expression(true));
            } else {
                ensure(!call.star && !call.star_star && call.keyword.empty());
                call.positional.push_back(parse_expression(true));
            }
            require_comma = true;
        }
        expect_op(")");
    }

    // The callee goes in items[0], and the arguments go in the node's call field.
    ExprPtr parse_call(ExprPtr node) {
        auto e = make(ExprKind::Call, node->offset);
        e->items.push_back(std::move(node));
        parse_call_args(e->call);
        return e;
    }

    // With start_inline, the first name is read without a leading "|". Dotted names are joined, as
    // in a.b. The filter is looked up here and stored on the node. x|default(1)|upper becomes
    // Filter upper over Filter default(x, 1).
    ExprPtr parse_filter(ExprPtr node, bool start_inline) {
        while (cur().is_op("|") || start_inline) {
            if (!start_inline) next();
            start_inline = false;
            const Token& name_token = expect_name();
            auto e = make(ExprKind::Filter, name_token.offset);
            e->name = std::string(name_token.text);
            while (skip_op(".")) e->name += "." + std::string(expect_name().text);
            e->filter = find_filter(e->name);
            e->items.push_back(std::move(node));
            if (cur().is_op("(")) parse_call_args(e->call);
            node = std::move(e);
        }
        return node;
    }

    // "is not" sets negated, and dotted names are joined as for filters. The node's offset is that
    // of the "is" token.
    ExprPtr parse_test(ExprPtr node) {
        std::uint32_t offset = next().offset;  // "is"
        bool negated = skip_name("not");
        const Token& name_token = expect_name();
        auto e = make(ExprKind::Test, offset);
        e->name = std::string(name_token.text);
        while (skip_op(".")) e->name += "." + std::string(expect_name().text);
        e->test = find_test(e->name);
        e->negated = negated;
        e->items.push_back(std::move(node));
        const Token& t = cur();
        if (t.is_op("(")) {
            parse_call_args(e->call);
        } else if ((t.kind == Tok::Name || t.kind == Tok::String || t.kind == Tok::Integer || t.kind == Tok::Float ||
                    t.is_op("[") || t.is_op("{")) &&
                   !t.is_name("else") && !t.is_name("or") && !t.is_name("and")) {
            // A name "is" right after the test name means a second test, as in x is a is b, which
            // is rejected.
            if (t.is_name("is")) fail(t.offset, "You cannot chain multiple tests with is");
            ExprPtr arg = parse_postfix(parse_primary());
            e->call.positional.push_back(std::move(arg));
        }
        return e;
    }

    // pos_ indexes tokens_, and depth_ is the nesting count checked by DepthGuard. end_stack_
    // holds the end tag lists of open subparse calls, innermost last; tag_stack_ holds the tags of
    // statements still being parsed.
    std::shared_ptr<Program> program_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::unordered_map<std::string, Symbol> symbol_ids_;
    std::vector<EndTags> end_stack_;
    std::vector<std::string> tag_stack_;
};

}  // namespace

// Returns the Program only after the whole template has parsed. Lexer errors pass through with
// their offset, Fail becomes a SyntaxError, and any other std::exception becomes an offset-0
// internal error.
std::expected<std::shared_ptr<Program>, SyntaxError> parse(std::string_view source, std::string name) {
    // Offsets are 32-bit.
    if (source.size() >= (std::size_t{1} << 31)) return std::unexpected(SyntaxError{0, "template too large"});
    std::shared_ptr<Program> program;
    try {
        program = std::make_shared<Program>();
        program->name = std::move(name);
        // Tokens, offsets and line_of all work on this normalised copy, so error offsets index
        // program->source rather than the caller's input.
        program->source = normalise_source(source);
        auto tokens = tokenize(program->source);
        if (!tokens) return std::unexpected(SyntaxError{tokens.error().offset, tokens.error().message});
        Parser parser(program, std::move(*tokens));
        parser.run();
    } catch (const Fail& f) {
        return std::unexpected(SyntaxError{f.offset, f.message});
    } catch (const std::bad_alloc&) {
        throw;  // running out of memory is the caller's failure to report, not the template's
    } catch (const std::exception& e) {
        return std::unexpected(SyntaxError{0, std::string("internal error: ") + e.what()});
    }
    return program;
}

}  // namespace mervel::jinja::detail
