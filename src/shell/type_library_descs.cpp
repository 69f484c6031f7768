/*
 * Turns rows of the constant type tables into heap-allocated TYPEATTR, FUNCDESC and VARDESC
 * structures. FirstRow and FunctionCount translate an index within a view into a table row, so a
 * function built here and one counted elsewhere stay in step. Function and constant descriptions
 * are the base part of larger blocks that also own whatever their pointers reach. A description
 * must therefore go back through its own Free function, which restores the block type before
 * deleting it.
 */
#include "shell/type_library_descs.h"

#include <deque>
#include <new>
#include <vector>

namespace ovt::shell::typelib {

namespace {

// The slots of IUnknown and IDispatch come before an interface's own.
constexpr size_t kUnknownSlots = 3;
constexpr size_t kDispatchSlots = 7;

// lprgelemdescParam points into params and the nested TYPEDESCs into nodes, so one delete of the
// block releases the whole description.
struct FuncDescBlock : FUNCDESC {
    std::vector<ELEMDESC> params;
    std::deque<TYPEDESC> nodes;  // what the TYPEDESCs point to; a deque keeps them in place
};

struct VarDescBlock : VARDESC {
    VARIANT value;
};

// DescribeType fills one node while adding others, so references to earlier nodes must survive
// growth; emplace_back on a deque leaves them valid.
TYPEDESC* NewNode(FuncDescBlock& block) {
    block.nodes.emplace_back();
    return &block.nodes.back();
}

// A parameter's type: by-reference types and interface pointers become VT_PTR
// to the type; enumerations and interfaces of the library are VT_USERDEFINED.
void DescribeType(TYPEDESC& out, VARTYPE vt, const char16_t* typeName, FuncDescBlock& block) {
    // The flag is removed before the recursion, which therefore goes one level deep: VT_BYREF |
    // VT_I4 becomes VT_PTR to VT_I4.
    if (vt & VT_BYREF) {
        out.vt = VT_PTR;
        out.lptdesc = NewNode(block);
        DescribeType(*out.lptdesc, static_cast<VARTYPE>(vt & ~VT_BYREF), typeName, block);
        return;
    }
    HREFTYPE ref = 0;
    TYPEKIND kind = TKIND_MAX;
    // A name that is not found falls through to the plain vt. An enumeration is described by
    // value, any other named type with one added pointer level.
    if (typeName != nullptr && FindTypeByName(typeName, &ref, &kind)) {
        if (kind == TKIND_ENUM) {
            out.vt = VT_USERDEFINED;
            out.hreftype = ref;
        } else {
            out.vt = VT_PTR;
            out.lptdesc = NewNode(block);
            out.lptdesc->vt = VT_USERDEFINED;
            out.lptdesc->hreftype = ref;
        }
        return;
    }
    out.vt = vt;
}

USHORT ParamFlags(uint8_t flags) {
    USHORT result = PARAMFLAG_NONE;
    if (flags & platform::ParamIn) result |= PARAMFLAG_FIN;
    if (flags & platform::ParamOut) result |= PARAMFLAG_FOUT;
    if (flags & platform::ParamRetval) result |= PARAMFLAG_FRETVAL;
    return result;
}

bool IsRetval(const platform::ParamInfo& p) {
    return (p.flags & platform::ParamRetval) != 0;
}

}  // namespace

size_t FirstRow(const TypeEntry& type, View view) {
    return view == View::Vtable ? type.InheritedRows() : 0;
}

// Types without a member table have no functions. With 10 rows of which 4 are inherited, the
// dispatch view has 10 functions and the vtable view 6.
size_t FunctionCount(const TypeEntry& type, View view) {
    return type.interface != nullptr ? type.interface->memberCount - FirstRow(type, view) : 0;
}

// Only the dispatch view of a dual interface drops the retval; a dispatch-only interface keeps it.
// MakeFuncDesc and GetNames share this test so that parameters and names line up.
bool ParamInView(const TypeEntry& type, const platform::ParamInfo& param, View view) {
    return view == View::Vtable || !type.dual() || !IsRetval(param);
}

TYPEATTR* MakeTypeAttr(const TypeEntry& type, View view, LCID lcid) {
    auto* attr = new (std::nothrow) TYPEATTR{};
    if (attr == nullptr) return nullptr;
    attr->guid = type.Guid();
    attr->lcid = lcid;
    attr->memidConstructor = MEMBERID_NIL;
    attr->memidDestructor = MEMBERID_NIL;
    attr->typekind = view == View::Vtable ? TKIND_INTERFACE : type.kind;
    attr->cFuncs = static_cast<WORD>(FunctionCount(type, view));
    attr->cVars = static_cast<WORD>(type.enumCount);
    attr->wTypeFlags = type.typeFlags;
    attr->tdescAlias.vt = VT_EMPTY;
    switch (attr->typekind) {
        case TKIND_ENUM:
            attr->cbSizeInstance = sizeof(LONG);
            attr->cbAlignment = alignof(LONG);
            break;
        case TKIND_COCLASS:
            attr->cImplTypes = static_cast<WORD>(type.implCount);
            attr->cbSizeInstance = sizeof(void*);
            attr->cbAlignment = alignof(void*);
            break;
        default: {
            // Interfaces: the library's derive from IDispatch; the base
            // interfaces list what they derive from themselves.
            const bool ownTable = type.interface != nullptr;
            attr->cImplTypes = static_cast<WORD>(ownTable ? 1 : type.implCount);
            // Slots count inherited rows too, unlike cFuncs: an interface with 5 rows has 7 slots
            // in the dispatch view and 7 + 5 = 12 in the vtable view, 96 bytes with 8-byte
            // pointers.
            size_t slots = type.Guid() == IID_IDispatch ? kDispatchSlots : kUnknownSlots;
            if (ownTable)
                slots = kDispatchSlots + (view == View::Vtable ? type.interface->memberCount : 0);
            attr->cbSizeVft = static_cast<WORD>(slots * sizeof(void*));
            attr->cbSizeInstance = sizeof(void*);
            attr->cbAlignment = alignof(void*);
            break;
        }
    }
    return attr;
}

void FreeTypeAttr(TYPEATTR* attr) {
    delete attr;
}

FUNCDESC* MakeFuncDesc(const TypeEntry& type, size_t index, View view) {
    // The count is 0 without a member table, so this check also protects the use of type.interface
    // below.
    if (index >= FunctionCount(type, view)) return nullptr;
    const size_t row = FirstRow(type, view) + index;
    const platform::MemberInfo& member = type.interface->members[row];
    auto* block = new (std::nothrow) FuncDescBlock{};
    if (block == nullptr) return nullptr;
    block->memid = member.id;
    block->invkind = static_cast<INVOKEKIND>(member.kind);
    block->callconv = CC_STDCALL;
    block->funckind = view == View::Vtable ? FUNC_PUREVIRTUAL : FUNC_DISPATCH;
    // The offset uses the row and not the index, because inherited rows occupy slots as well: row
    // 2 lies at (7 + 2) * 8 = 72 with 8-byte pointers.
    if (type.dual()) block->oVft = static_cast<SHORT>((kDispatchSlots + row) * sizeof(void*));

    const platform::ParamInfo* retval = nullptr;
    for (size_t i = 0; i < member.paramCount; ++i) {
        const platform::ParamInfo& p = member.params[i];
        // Remembered even when the view leaves it out, since its type then becomes the function's
        // result.
        if (IsRetval(p)) retval = &p;
        if (!ParamInView(type, p, view)) continue;
        ELEMDESC e{};
        e.paramdesc.wParamFlags = ParamFlags(p.flags);
        if (IsRetval(p)) {
            // The vtable passes the retval's address.
            e.tdesc.vt = VT_PTR;
            e.tdesc.lptdesc = NewNode(*block);
            DescribeType(*e.tdesc.lptdesc, p.vt, p.typeName, *block);
        } else {
            DescribeType(e.tdesc, p.vt, p.typeName, *block);
        }
        block->params.push_back(e);
    }
    block->cParams = static_cast<SHORT>(block->params.size());
    // Taken after the last push_back, because growth of the vector moves its elements.
    block->lprgelemdescParam = block->params.empty() ? nullptr : block->params.data();

    if (view == View::Vtable || !type.dual()) {
        block->elemdescFunc.tdesc.vt = member.returnsHresult ? VT_HRESULT : VT_VOID;
    } else if (retval != nullptr) {
        DescribeType(block->elemdescFunc.tdesc, retval->vt, retval->typeName, *block);
    } else {
        block->elemdescFunc.tdesc.vt = VT_VOID;
    }
    return block;
}

void FreeFuncDesc(FUNCDESC* desc) {
    // FUNCDESC has no virtual destructor; deleting through it would not destroy the vector and the
    // deque.
    delete static_cast<FuncDescBlock*>(desc);
}

VARDESC* MakeVarDesc(const TypeEntry& type, size_t index) {
    if (index >= type.enumCount) return nullptr;
    auto* block = new (std::nothrow) VarDescBlock{};
    if (block == nullptr) return nullptr;
    // Index 2 gives 0x40000002; TypeInfoObject::FindConstant reverses this sum.
    block->memid = kFirstConstantId + static_cast<MEMBERID>(index);
    block->varkind = VAR_CONST;
    block->value.vt = VT_I4;
    block->value.lVal = type.enumMembers[index].value;
    block->lpvarValue = &block->value;
    block->elemdescVar.tdesc.vt = VT_I4;
    return block;
}

void FreeVarDesc(VARDESC* desc) {
    delete static_cast<VarDescBlock*>(desc);
}

}  // namespace ovt::shell::typelib
