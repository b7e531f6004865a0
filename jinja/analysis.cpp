// The undeclared-variable analysis over the syntax tree: a walk with a stack of scopes, each
// holding the names definitely assigned so far and, for closures, every name it assigns anywhere.
#include "jinja/analysis.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace mervel::jinja::detail {

namespace {

using Names = std::unordered_set<Symbol>;

void add_target(const Target& t, Names& out) {
    // Only Name targets add a name; nested items, as in tuple targets, are added recursively.
    if (t.kind == Target::Kind::Name) out.insert(t.symbol);
    for (const auto& item : t.items) add_target(item, out);
}

// Every name a body assigns in its own scope (if branches included; nested scopes excluded).
void collect_assigned(const Body& body, Names& out) {
    for (const auto& s : body) {
        switch (s->kind) {
        case StmtKind::Set:
        case StmtKind::SetBlock:
        case StmtKind::Import: add_target(s->target, out); break;
        case StmtKind::FromImport:
            for (const auto& t : s->targets) add_target(t, out);
            break;
        // A macro statement assigns its own name in the enclosing scope.
        case StmtKind::Macro: out.insert(s->symbol); break;
        case StmtKind::If:
            for (const auto& b : s->bodies) collect_assigned(b, out);
            collect_assigned(s->else_body, out);
            break;
        default: break;
        }
    }
}

class Analysis {
public:
    explicit Analysis(const Program& program) : program_(program) {}

    std::vector<std::string> run() {
        Scope root;
        // The root's all holds every top-level assignment, including those after a macro. Closures
        // therefore see names assigned later in the template.
        collect_assigned(program_.body, root.all);
        scopes_.push_back(std::move(root));
        body(program_.body);
        std::vector<std::string> names;
        names.reserve(found_.size());
        // found_ holds symbols, which map to their text through program_.symbols; the names are
        // then sorted alphabetically.
        for (Symbol s : found_) names.push_back(program_.symbols[s]);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    struct Scope {
        Names assigned;  // definitely assigned so far
        Names all;       // assigned anywhere in this scope (what closures see)
    };

    struct State {
        int loop = 0;      // inside a for body
        int macro = 0;     // inside a macro or call block body
        int block = 0;     // inside a block
    };

    void read(Symbol sym) {
        // Special names are known only in their context: loop inside a for body, caller inside a
        // macro or call block, self outside macros, and super inside a block.
        if (sym == program_.sym_loop && state_.loop > 0) return;
        if (sym == program_.sym_caller && state_.macro > 0) return;
        if (sym == program_.sym_self && state_.macro == 0) return;
        if (sym == program_.sym_super && state_.block > 0) return;
        // Only definitely-assigned sets are searched, from the innermost scope outward. The all
        // sets reach reads only through the visible scope that closure builds.
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            if (it->assigned.contains(sym)) return;
        }
        found_.insert(sym);
    }

    void assign(const Target& t) {
        // Assigning to an attribute, as in set ns.x = 1, reads the object's name instead of
        // defining it.
        if (t.kind == Target::Kind::Attr) {
            read(t.symbol);
            return;
        }
        add_target(t, scopes_.back().assigned);
    }

    void expr(const Expr* e) {
        if (!e) return;
        if (e->kind == ExprKind::Name) read(e->symbol);
        for (const auto& item : e->items) expr(item.get());
        for (const auto& a : e->call.positional) expr(a.get());
        for (const auto& a : e->call.keyword) expr(a.second.get());
        expr(e->call.star.get());
        expr(e->call.star_star.get());
    }

    // A nested scope whose body runs in place (for, with, block, filter and set blocks).
    template <typename F>
    void scoped(const Body& inner, F&& setup) {
        Scope scope;
        // The body's own assignments are collected into all before the body is walked, so closures
        // nested in it see them.
        collect_assigned(inner, scope.all);
        scopes_.push_back(std::move(scope));
        setup();
        scopes_.pop_back();
    }

    // A macro or call block body: it sees everything its enclosing scopes assign anywhere.
    void closure(const Stmt& s) {
        Scope visible;
        for (const auto& sc : scopes_) {
            // Each enclosing scope's all and assigned sets merge into one visible scope. A name
            // that the template assigns anywhere, even after the macro, counts as defined inside.
            visible.assigned.insert(sc.all.begin(), sc.all.end());
            visible.assigned.insert(sc.assigned.begin(), sc.assigned.end());
        }
        // The macro sees its own name, so a recursive call is not undeclared.
        if (s.kind == StmtKind::Macro) visible.assigned.insert(s.symbol);
        std::vector<Scope> saved = std::move(scopes_);
        scopes_.clear();
        scopes_.push_back(std::move(visible));
        Scope own;
        // Parameters are assigned before the defaults are walked, so a default that names a
        // parameter is not reported.
        own.assigned.insert(s.params.names.begin(), s.params.names.end());
        collect_assigned(s.body, own.all);
        own.all.insert(s.params.names.begin(), s.params.names.end());
        scopes_.push_back(std::move(own));
        ++state_.macro;
        for (const auto& d : s.params.defaults) expr(d.get());
        body(s.body);
        --state_.macro;
        scopes_ = std::move(saved);
    }

    void body(const Body& b) {
        for (const auto& s : b) stmt(*s);
    }

    void stmt(const Stmt& s) {
        switch (s.kind) {
        case StmtKind::Text: return;
        case StmtKind::Print: expr(s.expr.get()); return;
        case StmtKind::If: {
            std::optional<Names> common;
            auto branch = [&](const Body& b) {
                // Each branch gets a fresh scope on top of the current stack. Reads inside it
                // still see outer assignments, while its own assignments are collected separately.
                scopes_.push_back(Scope{});
                body(b);
                Names got = std::move(scopes_.back().assigned);
                scopes_.pop_back();
                if (!common) {
                    common = std::move(got);
                } else {
                    // Only names assigned in every branch survive. For example, if a sets x but
                    // has no else: the empty else branch leaves the intersection empty, so x is
                    // not definitely assigned afterwards.
                    std::erase_if(*common, [&](Symbol sym) { return !got.contains(sym); });
                }
            };
            for (std::size_t i = 0; i < s.conditions.size(); ++i) {
                expr(s.conditions[i].get());
                branch(s.bodies[i]);
            }
            // The else branch always runs, even when empty, so common is set before it is used
            // below.
            branch(s.else_body);
            // The names every branch assigns become definitely assigned in the enclosing scope.
            scopes_.back().assigned.insert(common->begin(), common->end());
            return;
        }
        case StmtKind::For:
            // The iterable is read in the enclosing scope, before the loop target is bound.
            expr(s.expr.get());
            scoped(s.body, [&] {
                add_target(s.target, scopes_.back().assigned);
                add_target(s.target, scopes_.back().all);
                // The filter sees the loop target but is walked before the loop counter rises, so
                // loop inside it is the enclosing loop's.
                expr(s.filter.get());
                ++state_.loop;
                body(s.body);
                --state_.loop;
            });
            // The else block (like the if filter) runs outside this loop: `loop` there is the
            // enclosing loop's, given only inside one.
            if (s.has_else) scoped(s.else_body, [&] { body(s.else_body); });
            return;
        case StmtKind::Set:
            expr(s.expr.get());
            assign(s.target);
            return;
        case StmtKind::SetBlock:
            // The block's body is walked in its own scope. Its filter is then read and its target
            // assigned in the enclosing scope.
            scoped(s.body, [&] { body(s.body); });
            expr(s.expr.get());
            assign(s.target);
            return;
        case StmtKind::Macro:
            // The macro's name is assigned before its closure is walked.
            scopes_.back().assigned.insert(s.symbol);
            closure(s);
            return;
        case StmtKind::CallBlock:
            // The call expression is read in the enclosing scope before the call block's body.
            expr(s.expr.get());
            closure(s);
            return;
        case StmtKind::FilterBlock:
            scoped(s.body, [&] { body(s.body); });
            expr(s.expr.get());
            return;
        case StmtKind::With: {
            // The values are read before the targets are bound, so with a = a reads the outer a.
            for (const auto& v : s.values) expr(v.get());
            scoped(s.body, [&] {
                for (const auto& t : s.targets) {
                    add_target(t, scopes_.back().assigned);
                    add_target(t, scopes_.back().all);
                }
                body(s.body);
            });
            return;
        }
        case StmtKind::Block:
            // The block counter lets super through for everything walked inside this block.
            ++state_.block;
            scoped(s.body, [&] { body(s.body); });
            --state_.block;
            return;
        case StmtKind::Scope:
            expr(s.expr.get());
            scoped(s.body, [&] { body(s.body); });
            return;
        case StmtKind::Include:
        case StmtKind::Extends: expr(s.expr.get()); return;
        case StmtKind::Import:
            expr(s.expr.get());
            assign(s.target);
            return;
        case StmtKind::FromImport:
            expr(s.expr.get());
            for (const auto& t : s.targets) assign(t);
            return;
        }
    }

    const Program& program_;
    std::vector<Scope> scopes_;
    State state_;
    std::set<Symbol> found_;
};

}  // namespace

std::vector<std::string> undeclared_names(const Program& program) { return Analysis(program).run(); }

}  // namespace mervel::jinja::detail
