// The syntax tree of a template: expressions and statements as the parser builds them and the
// evaluator and the analysis walk them. Every node keeps the byte offset of its first token; the
// line is computed from it only when an error is reported. Names are interned: a Name node holds
// the index of its text in Program::symbols.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/builtins.hpp"
#include "jinja/value.hpp"

namespace mervel::jinja::detail {

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;
using Symbol = std::uint32_t;

enum class ExprKind : std::uint8_t {
    Const,      // constant
    Name,       // symbol
    List,       // items
    Tuple,      // items (a list at run time)
    Dict,       // items: key, value, key, value, ...
    Attr,       // items[0].name
    Item,       // items[0][items[1]]
    Slice,      // items[0][items[1]:items[2]:items[3]] (null parts omitted)
    Call,       // items[0](call)
    Filter,     // items[0] | name(call); items[0] null for the input of a filter block
    Test,       // items[0] is name(call)
    Unary,      // op items[0]: "-", "+", "not"
    Binary,     // items[0] op items[1]: + - * / // % ** ~ and or in "not in"
    Compare,    // items[0] ops[0] items[1] ops[1] items[2] ...
    CondExpr,   // items[1] if items[0] else items[2] (items[2] null: silent undefined)
    BlockInput, // the rendered body of a filter or set block
};

struct CallArgs {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> keyword;
    ExprPtr star;       // *args
    ExprPtr star_star;  // **kwargs
};

struct Expr {
    ExprKind kind;
    std::uint32_t offset = 0;
    std::vector<ExprPtr> items;
    Value constant;           // Const
    Symbol symbol = 0;        // Name
    std::string name;         // Attr, Filter, Test; operator of Unary/Binary
    std::vector<std::string> ops;  // Compare
    CallArgs call;            // Call, Filter, Test
    const Filter* filter = nullptr;  // resolved at parse time, null when unknown
    const Test* test = nullptr;
    bool negated = false;     // Test: "is not"
    std::string message;      // CondExpr without else: the silent undefined's message

    Expr(ExprKind k, std::uint32_t off) : kind(k), offset(off) {}
};

// An assignment target: a name, a tuple of targets, or a namespace attribute (ns.attr).
struct Target {
    enum class Kind : std::uint8_t { Name, Tuple, Attr } kind = Kind::Name;
    std::uint32_t offset = 0;
    Symbol symbol = 0;
    std::string attr;
    std::vector<Target> items;
};

struct MacroParams {
    std::vector<Symbol> names;
    std::vector<ExprPtr> defaults;  // aligned to the last defaults.size() names
    bool reads_caller = false;
    bool reads_varargs = false;
    bool reads_kwargs = false;
};

enum class StmtKind : std::uint8_t {
    Text,      // text
    Print,     // expr
    If,        // conditions[i] -> bodies[i]; else_body
    For,       // target in expr [if filter] body [else else_body] [recursive]
    Set,       // target = expr
    SetBlock,  // target = body | filters (expr: filter chain over BlockInput, or null)
    Macro,     // name(params) body
    CallBlock, // call(params) expr body
    FilterBlock,  // body | expr
    With,      // targets = values: body
    Block,     // name body (rendered in place)
    Scope,     // body in its own scope (autoescape)
    Include,   // expr: a template that is not there
    Import,
    FromImport,
    Extends,
};

struct Stmt {
    StmtKind kind;
    std::uint32_t offset = 0;
    std::string text;       // Text; Macro/Block name
    ExprPtr expr;
    ExprPtr filter;         // For: the inline if
    Target target;
    std::vector<Target> targets;  // With
    std::vector<ExprPtr> values;  // With
    std::vector<ExprPtr> conditions;  // If
    std::vector<Body> bodies;         // If
    Body body;
    Body else_body;
    bool recursive = false;
    bool has_else = false;
    MacroParams params;
    Symbol symbol = 0;      // Macro name

    Stmt(StmtKind k, std::uint32_t off) : kind(k), offset(off) {}
};

struct Program {
    std::string name;
    std::string source;  // normalised (LF line breaks, final break dropped)
    std::vector<std::string> symbols;
    Body body;
    // Symbols the evaluator treats specially.
    Symbol sym_loop = 0, sym_caller = 0, sym_varargs = 0, sym_kwargs = 0, sym_self = 0, sym_super = 0;
};

}  // namespace mervel::jinja::detail
