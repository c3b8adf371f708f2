// Script classes "QPSKModem", "BPSKModem", "GMSKModem" and "FSKModem": they
// translate arguments for the native modems of dsp/linear_modem.h,
// dsp/gmsk_modem.h and dsp/fsk_modem.h.
#pragma once

#include <duktape.h>

#include <string>

#include "dsp/fsk_modem.h"
#include "dsp/gmsk_modem.h"
#include "dsp/linear_modem.h"
#include "js/binding.h"

// A forward declaration is enough, since the task pointer is only stored and returned here.
class JSTask;

// One script class over native modem M; Tag names it.
template <typename M, typename Tag>
class JDigitalModem : public jsbind::ScriptClass<JDigitalModem<M, Tag>> {
public:
    // All names come from the tag, which keeps QPSK and BPSK distinct script classes although both
    // wrap LinearModem.
    static constexpr const char* kScriptName = Tag::kScriptName;
    static constexpr const char* kFactoryTag = Tag::kFactoryTag;
    // Names an object created from native code, and also each IQData that modulation produces.
    static constexpr const char* kBlockName = Tag::kBlockName;
    static constexpr int kConstructorArgs = 1;  // new X(name)

    // The name is copied, so the caller's string may go away afterwards. The tag's make() decides
    // how the native modem starts.
    JDigitalModem(JSTask* task, const char* name) : task_(task), name_(name), modem_(Tag::make()) {}

    static const jsbind::Method* methods();
    // Only a name gives a native part.
    static JDigitalModem* construct(duk_context* ctx, JSTask* task, bool from_native);

    // A reference to the object's own modem, valid while the object lives; changes through it
    // persist between script calls.
    M& modem() { return modem_; }
    JSTask* task() const { return task_; }
    const std::string& getName() const { return name_; }

private:
    // Not owned; passed on when result objects are created.
    JSTask* task_;
    std::string name_;
    M modem_;
};

// A tag must supply the three names and a make() returning the native modem type paired with it in
// the aliases below.
struct QPSKTag {
    static constexpr const char* kScriptName = "QPSKModem";
    static constexpr const char* kFactoryTag = "QPSKModem_ref";
    static constexpr const char* kBlockName = "QPSK";
    static LinearModem make() { return LinearModem(LinearModem::kQPSK); }
};
// Differs from the QPSK tag only in its names and the mode given to LinearModem.
struct BPSKTag {
    static constexpr const char* kScriptName = "BPSKModem";
    static constexpr const char* kFactoryTag = "BPSKModem_ref";
    static constexpr const char* kBlockName = "BPSK";
    static LinearModem make() { return LinearModem(LinearModem::kBPSK); }
};
struct GMSKTag {
    static constexpr const char* kScriptName = "GMSKModem";
    static constexpr const char* kFactoryTag = "GMSKModem_ref";
    static constexpr const char* kBlockName = "GMSK";
    static GmskModem make() { return GmskModem(); }
};
struct FSKTag {
    static constexpr const char* kScriptName = "FSKModem";
    static constexpr const char* kFactoryTag = "FKModem_ref";
    static constexpr const char* kBlockName = "FSK";
    static FskModem make() { return FskModem(); }
};

using QPSKModem = JDigitalModem<LinearModem, QPSKTag>;
using BPSKModem = JDigitalModem<LinearModem, BPSKTag>;
using GMSKModem = JDigitalModem<GmskModem, GMSKTag>;
using FSKModem = JDigitalModem<FskModem, FSKTag>;
