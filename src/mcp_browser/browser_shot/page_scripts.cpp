// The page scripts of the capture pass. Each is a function expression applied
// to its JSON-encoded arguments and answers one JSON.stringify text.
#include <string>

#include "mcp_browser/browser_shot/browser_shot.hpp"

namespace quorvy::mcp::browser_shot {

// Builds the JavaScript that measures the page, scrolls it, reports loading progress, draws ref
// badges and locates one element. Each script is self-contained text with its arguments written in
// as literals, and its result is a JSON string for the caller to parse. Scroll offsets are added
// to viewport rectangles, so badges and element positions do not depend on where the page is
// scrolled. The badge container carries an attribute by which a later script finds and removes it.
std::string measure_script() {
    return R"JS((function(){
var s=document.scrollingElement||document.documentElement;var b=document.body||s;
var h=Math.max(s.scrollHeight||0,s.offsetHeight||0,b.scrollHeight||0,b.offsetHeight||0);
return JSON.stringify({w:window.innerWidth,h:h,vh:window.innerHeight,sx:window.scrollX,sy:window.scrollY});
})())JS";
}

// The browser limits scrollTo to the scrollable range, so the answer is the position reached, not
// the one asked for: y = 5000 on a page 3000 px tall in an 800 px window answers 2200.
std::string scroll_script(std::uint64_t y) {
    return "(function(y){window.scrollTo(0,y);return JSON.stringify({y:window.scrollY});})(" + std::to_string(y) +
           ")";
}

// Lazy images are left out of the waiting count because one far below the window may not load
// until it is scrolled near, and would keep the count above zero.
std::string settle_script() {
    return R"JS((function(){
var waiting=0;var im=document.images;
for(var i=0;i<im.length;i++){if(!im[i].complete&&im[i].getAttribute('loading')!=='lazy')waiting++;}
var resources=0;
try{if(window.performance&&performance.getEntriesByType)resources=performance.getEntriesByType('resource').length;}catch(e){resources=0;}
return JSON.stringify({resources:resources,waiting:waiting,ready:document.readyState});
})())JS";
}

// Old badges go first, so a second run does not double them. The limit counts badges drawn, not
// elements visited: elements with no area or hidden visibility use up none of it. A badge sits 2
// px up and left of its element but not below zero, so left edge 100 gives 98 and left edge 1
// gives 0. The container ignores pointer events, so it does not take clicks meant for the page.
std::string badge_script() {
    return R"JS((function(max){
var old=document.querySelectorAll('[data-quorvy-labels]');
for(var i=0;i<old.length;i++)old[i].remove();
var box=document.createElement('div');
box.setAttribute('data-quorvy-labels','1');
box.style.cssText='position:absolute;left:0;top:0;width:0;height:0;z-index:2147483647;pointer-events:none;';
var els=document.querySelectorAll('[data-quorvy-ref]');var n=0;
var sx=window.scrollX,sy=window.scrollY;
for(var j=0;j<els.length&&n<max;j++){
var el=els[j];var r=el.getBoundingClientRect();
if(r.width===0||r.height===0)continue;
if(getComputedStyle(el).visibility==='hidden')continue;
var s=document.createElement('span');
s.textContent=el.getAttribute('data-quorvy-ref');
s.style.cssText='position:absolute;left:'+Math.max(0,r.left+sx-2)+'px;top:'+Math.max(0,r.top+sy-2)+'px;'+
'font:bold 11px Arial,sans-serif;line-height:14px;color:#fff;background:#d6336c;border:1px solid #fff;'+
'border-radius:7px;padding:0 4px;box-shadow:0 1px 2px rgba(0,0,0,0.4);white-space:nowrap;';
box.appendChild(s);n++;}
document.documentElement.appendChild(box);
return JSON.stringify({labels:n});
})()JS" + std::to_string(kMaxBadges) + ")";
}

// A ref goes through the page's own finder if one is installed, which can also report it as
// ambiguous; otherwise the first element with a matching attribute wins. A selector that does not
// parse is answered as bad_selector, apart from not_found, so the two can be told apart.
std::string element_script(ShotTarget kind, std::string_view target) {
    const Json kind_text = kind == ShotTarget::ref ? "ref" : "sel";
    // Going through Json makes dump() quote and escape the target, so quotes or backslashes in a
    // selector stay inside the string literal instead of ending it.
    const Json target_text = std::string(target);
    return R"JS((function(kind,t){
var el=null;
if(kind==='ref'){
var amb=false;
if(typeof window.__quorvyFind==='function'){var f=window.__quorvyFind(t)||{};if(f.e)el=f.e;else if(f.ambiguous)amb=true;}
else{var all=document.querySelectorAll('[data-quorvy-ref]');
for(var i=0;i<all.length;i++){if(all[i].getAttribute('data-quorvy-ref')===t){el=all[i];break;}}}
if(!el)return JSON.stringify({ok:false,reason:amb?'ref_ambiguous':'ref_not_found'});
}else{
try{el=document.querySelector(t);}catch(e){return JSON.stringify({ok:false,reason:'bad_selector'});}
if(!el)return JSON.stringify({ok:false,reason:'not_found'});
}
var r=el.getBoundingClientRect();var win=el.ownerDocument.defaultView||window;
var x=r.left+win.scrollX,y=r.top+win.scrollY;
for(var fw=win;fw&&fw!==window&&fw.frameElement;fw=fw.parent){var fr=fw.frameElement.getBoundingClientRect();x+=fr.left;y+=fr.top;}
var name=el.getAttribute('aria-label')||el.innerText||el.getAttribute('alt')||'';
name=String(name).replace(/\s+/g,' ').trim().slice(0,80);
return JSON.stringify({ok:true,x:x,y:y,w:r.width,h:r.height,tag:el.tagName.toLowerCase(),name:name});
})()JS" + kind_text.dump() + "," + target_text.dump() + ")";
}

}  // namespace quorvy::mcp::browser_shot
