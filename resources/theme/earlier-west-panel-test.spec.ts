import {expect} from "chai";
import {afterEach, beforeEach, describe, it} from "mocha";
import {syncAbsoluteWestPanelOffsets} from "../../comp/gwWestPanelLayout";

describe("GwWestPanel", () => {
  let westPanel: HTMLElement;
  let northPanel: HTMLElement;
  let centerPanel: HTMLElement;

  beforeEach(() => {
    westPanel = document.createElement("div");
    westPanel.id = "gw-west-panel";
    westPanel.style.width = "240px";
    northPanel = document.createElement("div");
    northPanel.id = "gw-north-panel";
    centerPanel = document.createElement("div");
    centerPanel.id = "gw-center-panel";
    document.body.appendChild(westPanel);
    document.body.appendChild(northPanel);
    document.body.appendChild(centerPanel);
  });

  afterEach(() => {
    westPanel.remove();
    northPanel.remove();
    centerPanel.remove();
  });

  it("moves the north and center panels beside an absolutely positioned west panel", () => {
    westPanel.style.position = "absolute";
    syncAbsoluteWestPanelOffsets(westPanel);
    const expected = westPanel.getBoundingClientRect().width + "px";
    expect(northPanel.style.marginLeft).to.equal(expected);
    expect(centerPanel.style.marginLeft).to.equal(expected);
  });

  it("removes the offsets when the west panel is not absolutely positioned", () => {
    westPanel.style.position = "absolute";
    syncAbsoluteWestPanelOffsets(westPanel);
    westPanel.style.position = "static";
    syncAbsoluteWestPanelOffsets(westPanel);
    expect(northPanel.style.marginLeft).to.equal("");
    expect(centerPanel.style.marginLeft).to.equal("");
  });

  it("tolerates a page without the north or center panel ids", () => {
    northPanel.remove();
    centerPanel.remove();
    expect(document.getElementById("gw-north-panel")).to.equal(null);
    expect(document.getElementById("gw-center-panel")).to.equal(null);
    westPanel.style.position = "absolute";
    expect(() => syncAbsoluteWestPanelOffsets(westPanel)).to.not.throw();
  });
});
