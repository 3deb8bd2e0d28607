// The disassembler: golden listings in the fixed line formats, nested bodies, the chunk and
// window listings, failure lines, and the registry lookups it names builtins with.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/values/memory.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"
#include "tests/unit/tasm.h"

using namespace tarvik;

namespace {

Value listing_native(Value*, u32) { return NIL_VALUE; }

NativeSignature listing_signature = {{TYPE_ANY, TYPE_ANY}};
NativeEntry listing_math_entries[] = {
    {CELL_STATIC, 0, TYPE_BUILTIN, 1, reinterpret_cast<u64>(&listing_native),
     reinterpret_cast<u64>(&listing_signature)},
    {CELL_STATIC, 0, TYPE_FLOAT, 0, std::bit_cast<u64>(3.14159), 0},
};
const char* const listing_math_names[] = {"Abs", "PI"};
NativeModule listing_math = {"Math", listing_math_entries, listing_math_names, 2};
NativeEntry listing_vm_entries[] = {
    {CELL_STATIC, 0, TYPE_BUILTIN, 0, reinterpret_cast<u64>(&listing_native),
     reinterpret_cast<u64>(&listing_signature)},
};
const char* const listing_vm_names[] = {"Exit"};
NativeModule listing_vm = {"VM", listing_vm_entries, listing_vm_names, 1};

// Output of a listing written to a FILE.
class Capture {
public:
    Capture() : file_(open_memstream(&data_, &size_)) {}
    ~Capture() {
        if (file_) fclose(file_);
        free(data_);
    }
    FILE* file() { return file_; }
    std::string text() {
        fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
};

class Disasm : public ::testing::Test {
protected:
    void SetUp() override {
        for (u32 i = 0; i < BUILTIN_MODULE_COUNT; i++) {
            saved_[i] = BuiltinModules[i];
            BuiltinModules[i] = nullptr;
        }
        BuiltinModules[6] = &listing_math;
        BuiltinModules[1] = &listing_vm;
    }
    void TearDown() override {
        for (u32 i = 0; i < BUILTIN_MODULE_COUNT; i++) BuiltinModules[i] = saved_[i];
    }

    static Chunk* assemble(const std::string& text) {
        std::string error;
        Chunk* c = tasm::assemble_chunk(text, &error);
        EXPECT_NE(c, nullptr) << error;
        return c;
    }

    static std::string listing(Chunk* c, DisasmOptions options) {
        Capture out;
        disassemble_function(c, -1, out.file(), &options);
        return out.text();
    }

private:
    NativeModule* saved_[BUILTIN_MODULE_COUNT] = {};
};

const char* const LISTING_SOURCE = R"(
    .int 42
    .string "name"
    .float 2.5
    .string "Console"
    .string "WriteLine"
start:
    LINE 7
    FUNCNAME 1
    CONSTANT 0
    DEFINE_GLOBAL 1
    GET_GLOBAL 1
    CONSTANT 2
    IMM8 -5
    IMM16 300
    IMM32 -70000
    IMM_F32 2
    IMM_F32 0.5
    IMM_CHAR 'A'
    GET_LOCAL 3
    ARITH_LC 1, ADD, -1
    ARITH_LL 2, SHL, 3
    ARITH_L 4, MOD
    ARITH_IMM8 POW, 2
    CMP_JUMP_LL 0, 1, <=, 0
    CMP_JUMP_LC 0, !=, -3, 0
    CMP_JUMP_LC32 0, >, 100000, 0
    JUMP_IF_FALSE end
    LOOP start
    INVOKE_GLOBAL 3, 4, 1
    CALL_GLOBAL 1, 2
    BUILD_ARRAY 3, 8
    BUILD_ARRAY 2, 0
    ARITH_FMA_LLL 0, 1, 2, 3
    TRY_BEGIN end, 5, end
    FOREACH 1, 255, 2, 3, end
    ITER_NEXT 4, 5, start
    NEW 2
    PUSH_BUILTIN 6, 0
    CALL1_BUILTIN 40, 1
    SET_OBJ_LL 5, 1, 6
    GET_THIS_ARR_L 1, 9
    JUMP_TABLE 3, 4, start, end, end
    EXPORT 1, 1, 0x18
    CONCAT_N 3
end:
    RETURN_NONE
)";

const char* const LISTING_GOLDEN = R"([0000] LINE                   line=7
[0003] FUNCNAME              "name"
[0006] CONSTANT               [const 0] 42
[0009] DEFINE_GLOBAL          [const 1] name
[0012] GET_GLOBAL             [const 1] name
[0015] CONSTANT               [const 2] 2.5
[0018] IMM8                   -5
[0020] IMM16                  300
[0023] IMM32                  -70000
[0028] IMM_F32                2.0
[0033] IMM_F32                0.5
[0038] IMM_CHAR               A
[0043] GET_LOCAL              slot=3
[0045] ARITH_LC               dst=1 op=ADD imm=-1
[0049] ARITH_LL               dst=2 op=SHL src=3
[0053] ARITH_L                dst=4 op=MOD
[0056] ARITH_IMM8             op=POW imm=2
[0059] CMP_JUMP_LL            slot_a=0 <= slot_b=1 offset=0 target=[0065]
[0065] CMP_JUMP_LC            slot=0 != -3 offset=0 target=[0071]
[0071] CMP_JUMP_LC32          slot=0 > 100000 offset=0 target=[0080]
[0080] JUMP_IF_FALSE          offset=90 target=[0173]
[0083] LOOP                   offset=86 target=[0000]
[0086] INVOKE_GLOBAL          Console.WriteLine argc=1
[0092] CALL_GLOBAL            name(argc=2)
[0096] BUILD_ARRAY            count=3  elem=int
[0101] BUILD_ARRAY            count=2
[0106] ARITH_FMA_LLL          L0 = L1 * L2 + L3
[0111] OP_TRY_BEGIN           catch=173 catch-slot=5 finally=173
[0117] OP_FOREACH             slot1=1 slot2=255 iterable=2 index=3 end=173
[0124] OP_ITER_NEXT           slot=4 end-slot=5 body=0
[0129] OP_NEW                 argc=2
[0131] PUSH_BUILTIN           mod:6 fn:0 -> Math.Abs
[0134] CALL1_BUILTIN          mod:40 fn:1 -> ???
[0137] SET_OBJ_LL             obj=5 key=name src=6
[0142] GET_THIS_ARR_L         this.name[local 9]
[0146] JUMP_TABLE             min:3 max:4 size:2
        case 3: IP=0
        case 4: IP=173
        default: IP=173
[0162] EXPORT                 name=[1] name as alias=[1] type=0x18 name
[0171] CONCAT_N               n=3
[0173] RETURN_NONE           
)";

}  // namespace

TEST_F(Disasm, GoldenListing) {
    Chunk* c = assemble(LISTING_SOURCE);
    EXPECT_EQ(listing(c, {1, 0, 0}), LISTING_GOLDEN);
    free_chunk(c);
}

TEST_F(Disasm, OperandFormsOfTheRemainingOpcodes) {
    struct Case {
        const char* source;
        const char* line;  // the listing of the first instruction
    } cases[] = {
        {"NIL", "[0000] NIL                   \n"},
        {"JUMP 2", "[0000] JUMP                   offset=2 target=[0005]\n"},
        {"JUMP_IF_TRUE 0", "[0000] JUMP_IF_TRUE           offset=0 target=[0003]\n"},
        {"SET_LOCAL 9", "[0000] SET_LOCAL              slot=9\n"},
        {"INC_LOCAL 1", "[0000] INC_LOCAL              slot=1\n"},
        {"DEC_LOCAL 2", "[0000] DEC_LOCAL              slot=2\n"},
        {"GET_ARR_LI 3", "[0000] GET_ARR_LI             slot=3\n"},
        {"GET_INDEX_LOCAL 4", "[0000] GET_INDEX_LOCAL        slot=4\n"},
        {"SET_INDEX_LOCAL 5", "[0000] SET_INDEX_LOCAL        slot=5\n"},
        {"RETURN_L 6", "[0000] RETURN_L               slot=6\n"},
        {"GET_ARR_LC 1, 2", "[0000] GET_ARR_LC             arr=1 idx=2\n"},
        {"GET_ARR_LL 1, 2", "[0000] GET_ARR_LL             arr=1 idx=2\n"},
        {"SET_ARR_LC 1, 2", "[0000] SET_ARR_LC             arr=1 idx=2\n"},
        {"SET_ARR_LL 1, 2", "[0000] SET_ARR_LL             arr=1 idx=2\n"},
        {"SET_ARR_LLC 1, 2, 3", "[0000] SET_ARR_LLC            arr=1 idx=2 src=3\n"},
        {"SET_ARR_LLL 1, 2, 3", "[0000] SET_ARR_LLL            arr=1 idx=2 src=3\n"},
        {"ARITH_ELC 1, 2, XOR, -7", "[0000] ARITH_ELC              arr=1 idx=2 op=XOR imm=-7\n"},
        {"ARITH_ELL 1, 2, SHR, 3", "[0000] ARITH_ELL              arr=1 idx=2 op=SHR src=3\n"},
        {".string \"key\"\nSET_OBJ_L 4, 0", "[0000] SET_OBJ_L              obj=4 key=key\n"},
        {".string \"key\"\nGET_LOCAL_PROP 4, 0", "[0000] GET_LOCAL_PROP         obj=4 key=key\n"},
        {".string \"x\"\nGET_THIS_PROP 0", "[0000] GET_THIS_PROP          this.x\n"},
        {".string \"x\"\nSET_THIS_PROP 0", "[0000] SET_THIS_PROP          this.x\n"},
        {".string \"x\"\nTHIS_ARITH_L 0, SUB, 2", "[0000] THIS_ARITH_L           this.x op=SUB src=2\n"},
        {".string \"x\"\nTHIS_ARITH_C 0, MUL, 3", "[0000] THIS_ARITH_C           this.x op=MUL imm=3\n"},
        {"LOCAL_ARR_LC 1, 2, 3", "[0000] LOCAL_ARR_LC           dst=1 arr=2 idx=3\n"},
        {"LOCAL_ARR_LL 1, 2, 3", "[0000] LOCAL_ARR_LL           dst=1 arr=2 idx=3\n"},
        {"BUILD_OBJECT 4", "[0000] BUILD_OBJECT           count=4\n"},
        {"BUILD_ARRAY 1, 0x104", "[0000] BUILD_ARRAY            count=1  elem=block\n"},
        {"BUILD_ARRAY 1, 0x0C", "[0000] BUILD_ARRAY            count=1  elem=int\n"},
        {"BUILD_ARRAY 1, 0x4", "[0000] BUILD_ARRAY            count=1  elem=float\n"},
        {"BUILD_ARRAY 1, 0x2", "[0000] BUILD_ARRAY            count=1  elem=char\n"},
        {"BUILD_ARRAY 1, 0x1", "[0000] BUILD_ARRAY            count=1  elem=?\n"},
        {"CALL 3", "[0000] CALL                   argc=3\n"},
        {"CALL_TYPED 3", "[0000] CALL_TYPED             argc=3\n"},
        {"CALL_SELF 1", "[0000] CALL_SELF              argc=1\n"},
        {"TAIL_SELF 1", "[0000] TAIL_SELF              argc=1\n"},
        {"TAIL_CALL 2", "[0000] TAIL_CALL              argc=2\n"},
        {"FN_CAPTURE 0, 1, 2, 3, 4",
         "[0000] FN_CAPTURE             fn=0 captures=2\n"
         "       [0] name_const=1 slot=2\n"
         "       [1] name_const=3 slot=4\n"},
        {".string \"push\"\nINVOKE 0, 1", "[0000] INVOKE                 [const 0] argc=1 push\n"},
        {".string \"push\"\nTHIS_INVOKE 0, 2", "[0000] THIS_INVOKE            [const 0] argc=2 push\n"},
        {".string \"push\"\nINVOKE_INSTANCE 0, 1, 7", "[0000] INVOKE_INSTANCE        [const 0] argc=1 slot=7 push\n"},
        {"CALL0_BUILTIN 1, 0", "[0000] CALL0_BUILTIN          mod:1 fn:0 -> VM.Exit\n"},
        {"CALL5_BUILTIN 6, 1", "[0000] CALL5_BUILTIN          mod:6 fn:1 -> Math.PI\n"},
        {"OP_TRY_LEAVE 1, 2, 0", "[0000] OP_TRY_LEAVE           kind=1 levels=2 target=0\n"},
        {"ITER_BEGIN 1, 2, 9", "[0000] OP_ITER_BEGIN          slot=1 end-slot=2 exit=9\n"},
        {".int 3\nFILENAME 0", "[0000] FILENAME              [const 0]\n"},
        {"FUNCNAME 5", "[0000] FUNCNAME              [const 5]\n"},
        {"BREAKPOINT 12", "[0000] BREAKPOINT             code=12\n"},
        {"GET_BLK_LC 1, 2", "[0000] GET_BLK_LC             blk=1 idx=2\n"},
        {"GET_BLK_LL 1, 2", "[0000] GET_BLK_LL             blk=1 idx=2\n"},
        {"SET_BLK_LC 1, 2", "[0000] SET_BLK_LC             blk=1 idx=2\n"},
        {"SET_BLK_LL 1, 2", "[0000] SET_BLK_LL             blk=1 idx=2\n"},
        {"SET_BLK_LLC 1, 2, 3", "[0000] SET_BLK_LLC            blk=1 idx=2 src=3\n"},
        {"SET_BLK_LLL 1, 2, 3", "[0000] SET_BLK_LLL            blk=1 idx=2 src=3\n"},
        {"LOCAL_BLK_LC 1, 2, 3", "[0000] LOCAL_BLK_LC           dst=1 blk=2 idx=3\n"},
        {"LOCAL_BLK_LL 1, 2, 3", "[0000] LOCAL_BLK_LL           dst=1 blk=2 idx=3\n"},
        {"GET_THIS_SLOT 3", "[0000] GET_THIS_SLOT          idx=3\n"},
        {"SET_THIS_SLOT 3", "[0000] SET_THIS_SLOT          idx=3\n"},
        {"GET_THIS_CONST 3", "[0000] GET_THIS_CONST         idx=3\n"},
        {"THIS_ARITH_SLOT_L 2, DIV, 5", "[0000] THIS_ARITH_SLOT_L      slot=2 op=DIV src=5\n"},
        {"THIS_ARITH_SLOT_C 2, AND, -1", "[0000] THIS_ARITH_SLOT_C      slot=2 op=AND imm=-1\n"},
        {"THIS_INVOKE_SLOT 4, 1", "[0000] THIS_INVOKE_SLOT       member=4 argc=1\n"},
        {"GET_THIS_ARR_SLOT_L 2, 8", "[0000] GET_THIS_ARR_SLOT_L    slot=2 [local 8]\n"},
        {".string \"init\"\nSUPER_INVOKE 0, 2", "[0000] SUPER_INVOKE           super.init argc=2\n"},
        {".string \"k\"\nGET_PROPERTY 0", "[0000] GET_PROPERTY           [const 0] k\n"},
        {".string \"k\"\nSET_PROPERTY 0", "[0000] SET_PROPERTY           [const 0] k\n"},
        {".string \"g\"\nSET_GLOBAL 0", "[0000] SET_GLOBAL             [const 0] g\n"},
        // Out-of-range constants show the index alone, or "?" where a name stands.
        {"CONSTANT 9", "[0000] CONSTANT               [const 9] \n"},
        {"CALL_GLOBAL 9, 0", "[0000] CALL_GLOBAL            ?(argc=0)\n"},
        // Operand bytes that no enumeration names.
        {"ARITH_LC 0, 11, 1", "[0000] ARITH_LC               dst=0 op=? imm=1\n"},
        {"CMP_JUMP_LC 0, 6, 1, 0", "[0000] CMP_JUMP_LC            slot=0 ? 1 offset=0 target=[0006]\n"},
    };
    for (const Case& k : cases) {
        Chunk* c = assemble(std::string(k.source) + "\nRETURN_NONE");
        Capture out;
        u32 next = disassemble_instruction(c, 0, out.file(), nullptr);
        EXPECT_EQ(out.text(), k.line) << k.source;
        EXPECT_EQ(next, instruction_length(c->code, c->code_length, 0)) << k.source;
        free_chunk(c);
    }
}

TEST_F(Disasm, ConstantsHiddenAndIndented) {
    Chunk* c = assemble(".int 42\nCONSTANT 0\n.string \"m\"\nINVOKE 1, 0\nRETURN");
    EXPECT_EQ(listing(c, {0, 0, 2}),
              "        [0000] CONSTANT               [const 0] \n"
              "        [0003] INVOKE                 [const 1] argc=0 \n"
              "        [0007] RETURN                \n");
    free_chunk(c);
}

TEST_F(Disasm, NestedFunctionAndMethodBodies) {
    Chunk* inner = assemble("GET_LOCAL0\nRETURN");
    Chunk* method_body = assemble("RETURN_NIL");
    Value method = new_function("run", 0, method_body);

    Chunk* main = assemble("FN 0\nCONSTANT 1\nRETURN_NONE");
    add_constant(main, new_function("inner", 1, inner));
    Value cls = new_class();
    class_set_member(cls, name_hash_const("run"), MEMBER_METHOD, method, new_string("run"));
    class_set_member(cls, name_hash_const("size"), MEMBER_FIELD, make_immediate_int(0), new_string("size"));
    retain_value(method);
    class_set_member(cls, name_hash_const("other"), MEMBER_METHOD, method, 0);
    add_constant(main, cls);

    EXPECT_EQ(listing(main, {0, 1, 0}),
              "[0000] FN                     [const 0] \n"
              "    \u2514\u2500\u2500 inner function:\n"
              "    [0000] GET_LOCAL0            \n"
              "    [0001] RETURN                \n"
              "[0003] CONSTANT               [const 1] \n"
              "    \u2514\u2500\u2500 method [run]:\n"
              "    [0000] RETURN_NIL            \n"
              "    \u2514\u2500\u2500 method [?]:\n"
              "    [0000] RETURN_NIL            \n"
              "[0006] RETURN_NONE           \n");
    // Without recursion the bodies are not listed.
    EXPECT_EQ(listing(main, {0, 0, 0}),
              "[0000] FN                     [const 0] \n"
              "[0003] CONSTANT               [const 1] \n"
              "[0006] RETURN_NONE           \n");
    free_chunk(main);  // the functions free their bodies
}

TEST_F(Disasm, ChunkListing) {
    Chunk* c = assemble(".int 42\n.string \"text\"\nCONSTANT 1\nRETURN");
    testing::internal::CaptureStdout();
    disassemble_chunk(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n Chunk flags: [DEBUG] \n"
              "\n Constants (2):\n"
              "  [000] 42\n"
              "  [001] text\n"
              "\n Bytecode (4 bytes):\n"
              "[0000] CONSTANT               [const 1] text\n"
              "[0003] RETURN                \n");
    // Flags: JIT IR; neither.
    c->jit_ir = static_cast<u8*>(malloc(4));
    c->jit_ir_length = 4;
    testing::internal::CaptureStdout();
    disassemble_chunk(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 33), "\n Chunk flags: [DEBUG] [JIT-IR] \n");
    free_chunk(c);

    Chunk* bare = new_chunk();
    for (u32 i = 0; i < MAX_LOCALS; i++) EXPECT_EQ(bare->debug_names->names[i], nullptr);
    counted_free(bare->debug_names);
    bare->debug_names = nullptr;
    emit_byte(bare, OP_RETURN_NONE);
    testing::internal::CaptureStdout();
    disassemble_chunk(bare);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n Chunk flags: [none]\n"
              "\n Constants (0):\n"
              "\n Bytecode (1 bytes):\n"
              "[0000] RETURN_NONE           \n");
    free_chunk(bare);
}

TEST_F(Disasm, BadInstructions) {
    Capture out;
    EXPECT_EQ(disassemble_instruction(nullptr, 5, out.file(), nullptr), 6u);
    EXPECT_EQ(out.text(), "[0005] <bad-ip> (chunk 0000000000000000, code 0000000000000000, len 0)\n");

    // Ten bytes whose last instruction needs three but has two: the listing stops there.
    Chunk* c = assemble("NOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\n.byte 1 0");
    std::string text = listing(c, {1, 0, 0});
    const std::string tail = "[0007] NOP                   \n"
                             "[0008] <truncated or unknown opcode 0x01>\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    {
        Capture o;
        EXPECT_EQ(disassemble_instruction(c, 8, o.file(), nullptr), 10u);
        EXPECT_EQ(disassemble_instruction(c, 10, o.file(), nullptr), 10u);
        // The second line names the chunk and its code by address; only its frame is pinned.
        std::string t = o.text();
        const std::string first = "[0008] <truncated or unknown opcode 0x01>\n";
        ASSERT_EQ(t.substr(0, first.size()), first);
        std::string second = t.substr(first.size());
        EXPECT_EQ(second.substr(0, 23), "[0010] <bad-ip> (chunk ");
        EXPECT_EQ(second.substr(second.size() - 10), ", len 10)\n");
    }
    free_chunk(c);

    Chunk* u = assemble("NIL\n.byte 200\nRETURN");
    Capture o2;
    DisasmOptions opts = DISASM_DEFAULTS;
    disassemble_function(u, -1, o2.file(), &opts);
    EXPECT_EQ(o2.text(), "[0000] NIL                   \n[0001] <truncated or unknown opcode 0xC8>\n");
    // A limit stops the listing early.
    EXPECT_EQ(listing(u, {1, 0, 0}).size(), o2.text().size());
    Capture o3;
    disassemble_function(u, 1, o3.file(), &opts);
    EXPECT_EQ(o3.text(), "[0000] NIL                   \n");
    free_chunk(u);
}

TEST_F(Disasm, Window) {
    std::string source;
    for (int i = 0; i < 100; i++) source += "NOP\n";
    source += "RETURN_NONE";
    Chunk* c = assemble(source);
    auto window = [&](i32 ip, u32 count) {
        testing::internal::CaptureStdout();
        disassemble_window(c, ip, count);
        return testing::internal::GetCapturedStdout();
    };
    auto lines_of = [](const std::string& s) {
        std::vector<std::string> v;
        size_t at = 0;
        while (at < s.size()) {
            size_t nl = s.find('\n', at);
            v.push_back(s.substr(at, nl - at));
            at = nl + 1;
        }
        return v;
    };
    // 32 before the target and 32 from it on.
    std::vector<std::string> l = lines_of(window(50, 64));
    ASSERT_EQ(l.size(), 64u);
    EXPECT_EQ(l[0], "   [0018] NOP                   ");
    EXPECT_EQ(l[31], "   [0049] NOP                   ");
    EXPECT_EQ(l[32], ">> [0050] NOP                   ");
    EXPECT_EQ(l[63], "   [0081] NOP                   ");
    // The window is at most 64 each way.
    EXPECT_EQ(lines_of(window(50, 1000)).size(), 101u);  // all 50 before, and the 51 from it on
    // Count 1 and 2 give one instruction each way; 0 gives nothing.
    EXPECT_EQ(window(50, 1), "   [0049] NOP                   \n>> [0050] NOP                   \n");
    EXPECT_EQ(window(50, 2), window(50, 1));
    EXPECT_EQ(window(50, 0), "");
    // Near the start and past the end.
    EXPECT_EQ(window(0, 4), ">> [0000] NOP                   \n   [0001] NOP                   \n");
    EXPECT_EQ(window(-5, 4), window(0, 4));
    EXPECT_EQ(window(1000, 4), "   [0099] NOP                   \n   [0100] RETURN_NONE           \n");
    // Nothing for a missing or empty chunk.
    testing::internal::CaptureStdout();
    disassemble_window(nullptr, 0, 10);
    Chunk* empty = new_chunk();
    disassemble_window(empty, 0, 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    free_chunk(empty);
    free_chunk(c);

    // A window in code that does not decode from the start lists from the target.
    Chunk* bad = assemble(".byte 250\nNOP\nNOP\nRETURN_NONE");
    testing::internal::CaptureStdout();
    disassemble_window(bad, 2, 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              ">> [0002] NOP                   \n   [0003] RETURN_NONE           \n");
    free_chunk(bad);
}

TEST_F(Disasm, FloatConstantsAndBuiltinNames) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {{2.0f, "2.0"}, {0.5f, "0.5"}, {-3.0f, "-3.0"}, {100000.0f, "100000.0"},
                 {1e20f, "1e+20"}, {1e6f, "1e+06"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
    for (const Case& k : cases) {
        Capture out;
        print_float_constant(out.file(), k.value);
        EXPECT_EQ(out.text(), k.text);
    }
    Capture nan_out;
    print_float_constant(nan_out.file(), NAN);
    EXPECT_NE(nan_out.text().find("nan"), std::string::npos);
    EXPECT_EQ(nan_out.text().find(".0"), std::string::npos);

    EXPECT_STREQ(builtin_ref_name(6, 0), "Math.Abs");
    EXPECT_STREQ(builtin_ref_name(6, 1), "Math.PI");
    EXPECT_STREQ(builtin_ref_name(6, 2), "???");
    EXPECT_STREQ(builtin_ref_name(6, -1), "???");
    EXPECT_STREQ(builtin_ref_name(38, 0), "???");
    EXPECT_STREQ(builtin_ref_name(0, 0), "???");  // a row not filled in
}

TEST_F(Disasm, RegistryLookups) {
    EXPECT_EQ(find_builtin_module("Math"), 6);
    EXPECT_EQ(find_builtin_module("VM"), 1);
    EXPECT_EQ(find_builtin_module("math"), -1);  // case-sensitive
    EXPECT_EQ(find_builtin_module("Object"), -1);
    EXPECT_EQ(find_builtin_module(nullptr), -1);
    EXPECT_EQ(find_builtin_function(6, "PI"), 1);
    EXPECT_EQ(find_builtin_function(6, "Abs"), 0);
    EXPECT_EQ(find_builtin_function(6, "abs"), -1);
    EXPECT_EQ(find_builtin_function(0, "Abs"), -1);
    EXPECT_EQ(find_builtin_function(-1, "Abs"), -1);
    EXPECT_EQ(find_builtin_function(99, "Abs"), -1);
    EXPECT_EQ(builtin_module(6), &listing_math);
    EXPECT_EQ(builtin_module(0), nullptr);
    EXPECT_EQ(builtin_module(38), nullptr);
    EXPECT_EQ(builtin_entry(6, 1), &listing_math_entries[1]);
    EXPECT_EQ(builtin_entry(6, 2), nullptr);
    EXPECT_EQ(builtin_entry(5, 0), nullptr);
    EXPECT_TRUE(native_entry_is_function(builtin_entry(6, 0)));
    EXPECT_FALSE(native_entry_is_function(builtin_entry(6, 1)));
    EXPECT_EQ(native_required_args(builtin_entry(6, 0)), 1u);
    EXPECT_EQ(native_function(builtin_entry(6, 0)), &listing_native);
    EXPECT_STREQ(builtin_name(&listing_math_entries[0]), "Math.Abs");
    EXPECT_STREQ(builtin_name(&listing_vm_entries[0]), "VM.Exit");
    EXPECT_STREQ(builtin_name(&NilCell), "<unknown builtin>");
}
