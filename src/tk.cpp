#include "tk.hpp"

#include <tk.h>

#include <exception>
#include <vector>

namespace tk {

static_assert(sizeof(Tcl_UniChar) == sizeof(char16_t),
              "Tcl must keep text as UTF-16 units (TCL_UTF_MAX 3)");

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isHigh(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLow(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// WTF-8 to UTF-16 units. Three-byte sequences may name surrogates; anything malformed (overlong,
// truncated, beyond U+10FFFF) becomes one U+FFFD per byte that starts it.
std::u16string toUnits(std::string_view bytes) {
    std::u16string units;
    units.reserve(bytes.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto continuation = [&](std::size_t i) {
        return i < bytes.size() && (byte(i) & 0xC0) == 0x80;
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            units.push_back(lead);
            i += 1;
        } else if (lead >= 0xC2 && lead <= 0xDF && continuation(i + 1)) {
            units.push_back(static_cast<char16_t>(((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F)));
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && continuation(i + 1) && continuation(i + 2) &&
                   (lead != 0xE0 || byte(i + 1) >= 0xA0)) {
            units.push_back(static_cast<char16_t>(
                ((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F)));
            i += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(i + 1) && continuation(i + 2) &&
                   continuation(i + 3) && (lead != 0xF0 || byte(i + 1) >= 0x90) &&
                   (lead != 0xF4 || byte(i + 1) <= 0x8F)) {
            const char32_t code = ((lead & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) |
                                  ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
            units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
            i += 4;
        } else {
            units.push_back(kReplacement);
            i += 1;
        }
    }
    return units;
}

void appendCode(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// UTF-16 units to WTF-8 (lone surrogates kept) or to strict UTF-8 (lone surrogates replaced).
std::string fromUnits(const char16_t* units, std::size_t count, bool keepLoneSurrogates) {
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char32_t code = units[i];
        if (isHigh(code) && i + 1 < count && isLow(units[i + 1])) {
            code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if ((isHigh(code) || isLow(code)) && !keepLoneSurrogates) {
            code = kReplacement;
        }
        appendCode(out, code);
    }
    return out;
}

Obj resultOf(Tcl_Interp* interp) {
    return Obj(Tcl_GetObjResult(interp));
}

struct Registered {
    Interp::Action action;
};

extern "C" int trampoline(ClientData clientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]) {
    // Nothing may unwind through Tcl's C frames: every failure becomes the command's error.
    try {
        const Obj result = static_cast<Registered*>(clientData)->action(objc - 1, objv + 1);
        if (result.get() != nullptr) {
            Tcl_SetObjResult(interp, result.get());
        } else {
            Tcl_ResetResult(interp);
        }
        return TCL_OK;
    } catch (const std::exception& failure) {
        Tcl_SetObjResult(interp, text(failure.what()).get());
    } catch (...) {
        Tcl_SetObjResult(interp, word("unknown failure").get());
    }
    return TCL_ERROR;
}

extern "C" void forget(ClientData clientData) {
    delete static_cast<Registered*>(clientData);
}

}  // namespace

Obj word(std::string_view utf8) {
    return Obj(Tcl_NewStringObj(utf8.data(), static_cast<int>(utf8.size())));
}

Obj integer(int value) {
    return Obj(Tcl_NewIntObj(value));
}

Obj text(std::string_view wtf8) {
    const std::u16string units = toUnits(wtf8);
    return Obj(Tcl_NewUnicodeObj(reinterpret_cast<const Tcl_UniChar*>(units.data()),
                                 static_cast<int>(units.size())));
}

std::string text(Tcl_Obj* obj) {
    int count = 0;
    const Tcl_UniChar* units = Tcl_GetUnicodeFromObj(obj, &count);
    return fromUnits(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(count),
                     true);
}

std::string utf8(std::string_view wtf8) {
    const std::u16string units = toUnits(wtf8);
    return fromUnits(units.data(), units.size(), false);
}

Interp::Interp() : interp_(Tcl_CreateInterp()) {}

Interp::~Interp() {
    Tcl_DeleteInterp(interp_);
}

void Interp::initTcl() {
    if (Tcl_Init(interp_) != TCL_OK) {
        throw Error(text(resultOf(interp_)));
    }
}

void Interp::initTk() {
    if (Tk_Init(interp_) != TCL_OK) {
        throw Error(text(resultOf(interp_)));
    }
}

Obj Interp::call(std::initializer_list<Arg> words) {
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const Arg& arg : words) {
        objv.push_back(arg.obj().get());
    }
    if (Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) !=
        TCL_OK) {
        throw Error(text(resultOf(interp_)));
    }
    return resultOf(interp_);
}

void Interp::command(std::string_view name, Action action) {
    auto* registered = new Registered{std::move(action)};
    Tcl_CreateObjCommand(interp_, std::string(name).c_str(), trampoline, registered, forget);
}

}  // namespace tk
