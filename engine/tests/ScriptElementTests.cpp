/*
 * Checks how script elements number themselves and how one describes its place to scripting. The
 * specifier an element returns depends on its container, its key and an optional index. One
 * element is reconfigured step by step and asked again after each change, so later checks build on
 * the state left by earlier ones. The numbering check needs a process of its own and reports
 * through its exit status.
 */
#include "QVScriptElement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

// A null spec, the initial state, plays the application at the top of the chain; a test sets spec
// to play a nested container.
class Container : public QVScriptContainer {
public:
    std::shared_ptr<const QVObjectSpecifier> spec;
    std::shared_ptr<const QVObjectSpecifier> objectSpecifier() const override { return spec; }
    QString classDescription() const override { return QStringLiteral("application"); }
};

} // namespace

// Runs in a fresh process so that no earlier test has drawn an identifier.
TEST(ScriptElementDeathTest, IdentifiersCountFromZeroPerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto firstIdentifiers = [] {
        QString prefix = QStringLiteral("QVS-%1-").arg(getpid());
        QVScriptElement a;
        QVScriptElement b;
        bool ok = a.uniqueID() == prefix + "0" && b.uniqueID() == prefix + "1";
        // The static call continues the elements' own count: after 0 and 1 it yields 2.
        ok = ok && QVScriptElement::nextUniqueID() == prefix + "2";
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(firstIdentifiers(), ::testing::ExitedWithCode(0), "");
}

TEST(ScriptElement, SpecifierFollowsContainerKeyAndIndex)
{
    QVScriptElement e;
    EXPECT_EQ(e.objectSpecifier(), nullptr); // no container

    Container app;
    e.setContainer(&app, QString());
    EXPECT_EQ(e.objectSpecifier(), nullptr); // no key

    e.setContainer(&app, QStringLiteral("recorders"));
    auto prop = e.objectSpecifier();
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->kind, QVObjectSpecifier::Kind::Property);
    EXPECT_EQ(prop->key, "recorders");
    EXPECT_EQ(prop->containerSpecifier, nullptr); // the application

    e.setIndex(2);
    auto idx = e.objectSpecifier();
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx->kind, QVObjectSpecifier::Kind::Index);
    EXPECT_EQ(idx->index, 2);
    EXPECT_EQ(idx->containerClassDescription, "application");

    // A nested container's specifier heads the chain.
    Container inner;
    QVObjectSpecifier parent;
    parent.kind = QVObjectSpecifier::Kind::Index;
    parent.key = "sessions";
    parent.index = 0;
    inner.spec = std::make_shared<QVObjectSpecifier>(parent);
    e.setContainer(&inner, QStringLiteral("sources"));
    auto nested = e.objectSpecifier();
    ASSERT_NE(nested->containerSpecifier, nullptr);
    // Compared by value, because inner.spec holds a copy of parent at another address.
    EXPECT_TRUE(*nested->containerSpecifier == parent);
    EXPECT_FALSE(*nested == *idx);

    // Clearing the index keeps container and key, so the element is described by its key again.
    e.setIndex(std::nullopt);
    EXPECT_EQ(e.objectSpecifier()->kind, QVObjectSpecifier::Kind::Property);
    e.setContainer(nullptr, {});
    EXPECT_EQ(e.objectSpecifier(), nullptr);
}
