// The naming rule of the root .clang-tidy, checked while clang compiles.
//
// Loaded with -fplugin, this runs clang-tidy's own checks, as .clang-tidy
// configures them, on the syntax tree each compilation has already built, and
// reports every finding as a compile error at the name. A separate clang-tidy
// run parses every file once more; this costs a few percent of the compile.
// The findings are clang-tidy's, filtered by the same HeaderFilterRegex, so a
// file passes here exactly when clang-tidy passes it (scripts/naming-plugin-test
// compares the two on a corpus of names).
//
// Only the readability checks are linked in: those .clang-tidy turns on.
#include "ClangTidy.h"
#include "ClangTidyDiagnosticConsumer.h"
#include "ClangTidyModule.h"
#include "ClangTidyOptions.h"
#include "clang/AST/ASTContext.h"
#include "clang/Basic/SourceManager.h"
#include "clang/Frontend/CompilerInstance.h"
#include "clang/Frontend/FrontendPluginRegistry.h"
#include "clang/Frontend/MultiplexConsumer.h"
#include "llvm/Support/MemoryBuffer.h"

#include <optional>
#include <vector>

namespace clang::tidy {
// Links the readability module in, which registers its checks.
extern volatile int ReadabilityModuleAnchorSource;
static int readability_module_anchor [[maybe_unused]] = ReadabilityModuleAnchorSource;
}  // namespace clang::tidy

namespace {

using clang::ASTConsumer;
using clang::CompilerInstance;
using clang::tidy::ClangTidyContext;
using clang::tidy::ClangTidyDiagnosticConsumer;

std::vector<std::unique_ptr<ASTConsumer>> only(std::unique_ptr<ASTConsumer> consumer) {
  std::vector<std::unique_ptr<ASTConsumer>> consumers;
  consumers.push_back(std::move(consumer));
  return consumers;
}

// Runs clang-tidy's consumer on the compilation's AST, then reports what it
// found through the compiler's own diagnostics, as errors.
class NamingConsumer : public clang::MultiplexConsumer {
 public:
  NamingConsumer(CompilerInstance& compiler, std::unique_ptr<ClangTidyContext> context,
                 std::unique_ptr<ClangTidyDiagnosticConsumer> findings,
                 std::unique_ptr<clang::DiagnosticsEngine> engine,
                 std::unique_ptr<ASTConsumer> tidy)
      : MultiplexConsumer(only(std::move(tidy))),
        compiler_(compiler),
        context_(std::move(context)),
        findings_(std::move(findings)),
        engine_(std::move(engine)) {}

  void HandleTranslationUnit(clang::ASTContext& ast) override {
    clang::SourceManager& sources = compiler_.getSourceManager();
    // The check walks only what this compilation parsed outside system
    // headers: a name there is never reported, and walking the standard
    // library, Boost or a precompiled header's declarations cost a Beast
    // file more than its parse.
    std::vector<clang::Decl*> scope;
    for (clang::Decl* decl : ast.getTranslationUnitDecl()->noload_decls()) {
      if (!sources.isInSystemHeader(decl->getLocation())) scope.push_back(decl);
    }
    ast.setTraversalScope(scope);
    MultiplexConsumer::HandleTranslationUnit(ast);
    ast.setTraversalScope({ast.getTranslationUnitDecl()});
    clang::DiagnosticsEngine& out = compiler_.getDiagnostics();
    const unsigned id = out.getCustomDiagID(clang::DiagnosticsEngine::Error, "%0 [%1]");
    // take() keeps only the findings in our code (main file and
    // HeaderFilterRegex), after NOLINT comments, as clang-tidy prints them.
    for (const clang::tidy::ClangTidyError& finding : findings_->take()) {
      clang::SourceLocation where;
      if (auto file = sources.getFileManager().getOptionalFileRef(finding.Message.FilePath)) {
        const clang::FileID file_id = sources.translateFile(*file);
        if (file_id.isValid()) {
          where =
              sources.getLocForStartOfFile(file_id).getLocWithOffset(finding.Message.FileOffset);
        }
      }
      out.Report(where, id) << finding.Message.Message << finding.DiagnosticName;
    }
  }

 private:
  CompilerInstance& compiler_;
  std::unique_ptr<ClangTidyContext> context_;
  std::unique_ptr<ClangTidyDiagnosticConsumer> findings_;
  std::unique_ptr<clang::DiagnosticsEngine> engine_;
};

class NamingAction : public clang::PluginASTAction {
 protected:
  // config=PATH: the rule, read from that file (the build passes the root
  // .clang-tidy, so a build folder outside the checkout follows it too);
  // without it, from the .clang-tidy files above each compiled file.
  // rule=DIGEST is ignored: the build passes a digest of the rule and of this
  // plugin, so that a change to either compiles everything again.
  bool ParseArgs(const CompilerInstance& compiler, const std::vector<std::string>& args) override {
    for (const std::string& arg : args) {
      llvm::StringRef path(arg);
      if (!path.consume_front("config=")) continue;
      auto text = llvm::MemoryBuffer::getFile(path);
      if (!text) {
        return fail(compiler,
                    "cannot read the naming rule " + path.str() + ": " + text.getError().message());
      }
      auto parsed = clang::tidy::parseConfiguration((*text)->getMemBufferRef());
      if (!parsed) {
        return fail(compiler, "cannot parse the naming rule " + path.str() + ": " +
                                  parsed.getError().message());
      }
      config_ = clang::tidy::ClangTidyOptions::getDefaults().merge(*parsed, 0);
    }
    return true;
  }

  // Runs beside the compilation itself, without being asked by name.
  ActionType getActionType() override { return AddAfterMainAction; }

  std::unique_ptr<ASTConsumer> CreateASTConsumer(CompilerInstance& compiler,
                                                 llvm::StringRef file) override {
    std::unique_ptr<clang::tidy::ClangTidyOptionsProvider> options;
    if (config_) {
      options = std::make_unique<clang::tidy::DefaultOptionsProvider>(
          clang::tidy::ClangTidyGlobalOptions(), *config_);
    } else {
      options = std::make_unique<clang::tidy::FileOptionsProvider>(
          clang::tidy::ClangTidyGlobalOptions(), clang::tidy::ClangTidyOptions::getDefaults(),
          clang::tidy::ClangTidyOptions());
    }
    auto context = std::make_unique<ClangTidyContext>(std::move(options));
    auto findings = std::make_unique<ClangTidyDiagnosticConsumer>(*context);
    auto engine = std::make_unique<clang::DiagnosticsEngine>(
        llvm::makeIntrusiveRefCnt<clang::DiagnosticIDs>(),
        llvm::makeIntrusiveRefCnt<clang::DiagnosticOptions>(), findings.get(),
        /*ShouldOwnClient=*/false);
    context->setDiagnosticsEngine(engine.get());
    clang::tidy::ClangTidyASTConsumerFactory factory(*context);
    auto tidy = factory.createASTConsumer(compiler, file);
    return std::make_unique<NamingConsumer>(compiler, std::move(context), std::move(findings),
                                            std::move(engine), std::move(tidy));
  }

 private:
  // Reports a fault of the plugin's own setup as a compile error: the
  // compilation fails rather than going unchecked.
  static bool fail(const CompilerInstance& compiler, const std::string& message) {
    clang::DiagnosticsEngine& out = compiler.getDiagnostics();
    out.Report(out.getCustomDiagID(clang::DiagnosticsEngine::Error, "%0")) << message;
    return false;
  }

  std::optional<clang::tidy::ClangTidyOptions> config_;
};

const clang::FrontendPluginRegistry::Add<NamingAction> registration(
    "naming", "the naming rule of the root .clang-tidy");

}  // namespace
