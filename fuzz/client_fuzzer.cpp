// Drives two TNalvex objects through a sequence of operations decoded from
// the input, against a provider whose replies also come from the input, and
// checks after every step that each object's fields hold exactly what a
// plain model of the client predicts, byte for byte.
//
// Input: a sequence of operations, each one byte (taken modulo 10) and its
// arguments. Integers are little-endian; texts are a length and that many
// bytes, with NUL bytes read as ','.
//   0 AddSymbols(u16 length, text)     5 GetField(i32 code)
//   1 ClearSymbols()                   6 GetFieldAsFloat(i32 code)
//   2 SelectSymbol(i32 index)          7 next replies: i32 result, u8 length, text
//   3 SetCurrent(u8 length, text)      8 copy the active object into the other
//   4 Refresh()                        9 make the other object active
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ProviderLibrary.h"
#include "Tnalvex.h"

namespace {

// The client's fields as the compiler lays them out: the vtable pointer,
// then the fields in declaration order. The fuzzer reads a copy of the
// object's bytes through it, since an overrun from one symbol slot into the
// next stays inside the object, where no sanitizer sees it.
struct ClientFields {
    const void* vtable;
    TProviderEntry* FEntry;
    char FSymbols[MaxSymbols][SymbolChars + 1];
    char FCurrent[SymbolChars + 1];
    char FRefreshed;
    char FMessage[nvx::MessageChars];
    char FLastFailed;
    std::uint16_t FRequestLength;
    char FRequest[nvx::RequestTextSize];
};
static_assert(sizeof(ClientFields) == sizeof(TNalvex), "TNalvex's fields changed: mirror them");

ClientFields FieldsOf(const TNalvex& client)
{
    ClientFields fields;
    std::memcpy(&fields, reinterpret_cast<const unsigned char*>(&client), sizeof fields);
    return fields;
}

[[noreturn]] void Breach(const char* what)
{
    std::fprintf(stderr, "client invariant broken: %s\n", what);
    std::abort();
}

void Check(bool holds, const char* what)
{
    if (!holds) Breach(what);
}

// What the client should hold, kept the plain way.
struct Model {
    std::vector<std::string> symbols;
    std::string current;
    bool refreshed = false;
    std::string message;
    bool lastFailed = false;

    std::string Request() const
    {
        std::string request;
        for (const std::string& symbol : symbols) request += symbol + "+";
        return request;
    }
};

struct Call {
    std::int32_t code;
    std::string input;
    const char* output;
};

// The provider's side: replies from the input, calls recorded for checking.
struct Provider {
    std::int32_t result = 0;
    std::string reply = "1.5";
    std::vector<Call> calls;
} provider;

std::int32_t FuzzEntry(std::int32_t code, const char* input, char* output)
{
    std::size_t limit = nvx::ReplyLimit(code);
    const std::size_t longestRequest = MaxSymbols * (SymbolChars + 1);
    Check(strnlen(input, longestRequest + 1) <= longestRequest, "provider input too long");
    provider.calls.push_back(Call{code, input, output});
    std::string text = provider.reply.substr(0, limit - 1);
    std::memcpy(output, text.c_str(), text.size() + 1);
    return provider.result;
}

// The forwarding provider is the library the clients bind to: the loading
// layer finds it the same way.
void InstallProvider()
{
    char error[256];
    void* library = nvx::LoadProviderLibrary(nvx::ProviderFile, error, sizeof error);
    if (!library) Breach(error);
    void* install = dlsym(library, "NvxInstallHandler");
    if (!install) Breach(dlerror());
    reinterpret_cast<void (*)(TProviderEntry*)>(install)(&FuzzEntry);
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return size_ == 0; }
    std::uint8_t Byte() { return Take(1) ? data_[-1] : 0; }
    std::int32_t Int()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= std::uint32_t(Byte()) << (8 * i);
        return static_cast<std::int32_t>(value);
    }
    std::string Text(std::size_t length, char nulAs)
    {
        if (length > size_) length = size_;
        std::string text(reinterpret_cast<const char*>(data_), length);
        Take(length);
        for (char& c : text)
            if (c == '\0') c = nulAs;
        return text;
    }

private:
    bool Take(std::size_t count)
    {
        if (count > size_) {
            data_ += size_;
            size_ = 0;
            return false;
        }
        data_ += count;
        size_ -= count;
        return true;
    }
    const std::uint8_t* data_;
    std::size_t size_;
};

void AddToModel(Model& model, const std::string& list)
{
    model.refreshed = false;
    std::size_t start = 0;
    while (start <= list.size() && model.symbols.size() < MaxSymbols) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start)
            model.symbols.push_back(
                list.substr(start, std::min<std::size_t>(comma - start, SymbolChars)));
        start = comma + 1;
    }
}

const char Zeros[MaxSymbols * (SymbolChars + 1)] = {};

// The field's bytes: `text`, then zeros to the end of its `width`.
bool HoldsZeroFilled(const char* field, std::size_t width, const std::string& text)
{
    return text.size() <= width && std::memcmp(field, text.data(), text.size()) == 0 &&
           std::memcmp(field + text.size(), Zeros, width - text.size()) == 0;
}

void CheckAgainstModel(const TNalvex& client, const Model& model)
{
    const ClientFields fields = FieldsOf(client);
    const auto& slots = fields.FSymbols;
    const int used = int(model.symbols.size());
    for (int slot = 0; slot < used; ++slot)
        Check(HoldsZeroFilled(slots[slot], SymbolChars + 1, model.symbols[slot]),
              "symbol slot bytes differ");
    Check(std::memcmp(&slots[0][0] + used * (SymbolChars + 1), Zeros,
                      (MaxSymbols - used) * (SymbolChars + 1)) == 0,
          "bytes in the unused slots");
    Check(client.SymbolCount() == int(model.symbols.size()), "SymbolCount differs");
    Check(HoldsZeroFilled(fields.FCurrent, SymbolChars + 1, model.current),
          "current symbol bytes differ");
    Check(fields.FRefreshed == (model.refreshed ? 1 : 0), "refreshed flag differs");
    Check(HoldsZeroFilled(fields.FMessage, nvx::MessageChars, model.message),
          "status message bytes differ");
    Check(fields.FLastFailed == (model.lastFailed ? 1 : 0), "last-call flag differs");
    const std::string request = model.Request();
    Check(fields.FRequestLength == request.size() &&
              std::memcmp(fields.FRequest, request.c_str(), request.size() + 1) == 0,
          "kept request text differs from the table's");
    Check(client.LastCallFailed() == model.lastFailed, "LastCallFailed differs");
    Check(client.StatusMessage() == model.message, "StatusMessage differs");
    Check(client.IsBound(), "binding lost");
}

void ExpectCalls(const std::vector<Call>& expected)
{
    Check(provider.calls.size() == expected.size(), "wrong number of provider calls");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        Check(provider.calls[i].code == expected[i].code, "wrong request code");
        Check(provider.calls[i].input == expected[i].input, "wrong provider input");
        if (expected[i].output)
            Check(provider.calls[i].output == expected[i].output,
                  "field query not into ReplyBuffer");
    }
}

void KeepIfNonZero(Model& model, std::size_t replyLimit)
{
    model.lastFailed = provider.result != 0;
    if (provider.result != 0)
        model.message =
            provider.reply.substr(0, std::min<std::size_t>(replyLimit - 1, nvx::MessageChars));
}

// Field queries: an automatic refresh first when one is due, then the query.
// The list code is refused without calling the provider.
void QueryModel(Model& model, std::int32_t code)
{
    if (code == RequestSymbolList) {
        model.message = "request code 1 refreshes the symbol list and is not a field";
        model.lastFailed = true;
        ExpectCalls({});
        Check(ReplyBuffer[0] == '\0', "refused field query left a reply");
        return;
    }
    std::vector<Call> expected;
    if (!model.refreshed) {
        expected.push_back(Call{RequestSymbolList, model.Request(), nullptr});
        KeepIfNonZero(model, nvx::ListReplyLimit);
        model.refreshed = true;
    }
    expected.push_back(Call{code, model.current, ReplyBuffer});
    KeepIfNonZero(model, nvx::FieldReplyLimit);
    ExpectCalls(expected);
}

// The client's conversion against the C library's on decimal texts.
void CheckConversion(double value)
{
    std::string text(ReplyBuffer, strnlen(ReplyBuffer, nvx::FieldReplyLimit));
    if (text.find_first_of("xXnN") != std::string::npos) return;  // hex, nan: not decimal
    double expected = std::strtod(text.c_str(), nullptr);
    Check(value == expected, "conversion differs from strtod");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool installed = (InstallProvider(), true);
    (void)installed;
    provider = Provider{};
    TNalvex clients[2];
    Model models[2];
    int active = 0;

    Input input(data, size);
    while (!input.Empty()) {
        TNalvex& client = clients[active];
        Model& model = models[active];
        provider.calls.clear();
        const int operation = input.Byte() % 10;
        switch (operation) {
            case 0: {
                std::size_t length = input.Byte() | (std::size_t(input.Byte()) << 8);
                std::string list = input.Text(length, ',');
                client.AddSymbols(list.c_str());
                AddToModel(model, list);
                ExpectCalls({});
                break;
            }
            case 1:
                client.ClearSymbols();
                model.symbols.clear();
                break;
            case 2: {
                std::int32_t index = input.Int();
                client.SelectSymbol(index);
                if (index >= 0 && index < int(model.symbols.size()))
                    model.current = model.symbols[index];
                break;
            }
            case 3: {
                std::string symbol = input.Text(input.Byte(), 'X');
                client.SetCurrent(symbol.c_str());
                model.current = symbol.substr(0, SymbolChars);
                break;
            }
            case 4:
                client.Refresh();
                ExpectCalls({Call{RequestSymbolList, model.Request(), nullptr}});
                KeepIfNonZero(model, nvx::ListReplyLimit);
                model.refreshed = true;
                break;
            case 5: {
                std::int32_t code = input.Int();
                Check(client.GetField(code) == ReplyBuffer, "GetField did not return ReplyBuffer");
                QueryModel(model, code);
                break;
            }
            case 6: {
                std::int32_t code = input.Int();
                double value = client.GetFieldAsFloat(code);
                QueryModel(model, code);
                CheckConversion(value);
                break;
            }
            case 7:
                provider.result = input.Int();
                provider.reply = input.Text(input.Byte(), ' ');
                break;
            case 8:
                clients[1 - active] = client;
                models[1 - active] = model;
                break;
            case 9:
                active = 1 - active;
                break;
        }
        CheckAgainstModel(client, model);
        if (operation == 8) CheckAgainstModel(clients[1 - active], models[1 - active]);
    }
    return 0;
}
